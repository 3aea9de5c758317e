// ReportRequest: what vexamund-report was asked to post, turned into the
// status message (or 'clrM') that the window takes.
#pragma once

#include <kit/app/BMessage.h>

#include <string>
#include <utility>
#include <vector>

struct ReportRequest {
    uint32 what = 0;  // 'infM', 'wrnM', 'errM' or 'clrM'
    std::string text; // "message"
    std::string file; // "refs", as given (made absolute, links kept)
    bool hasLine = false;
    int32 line = 0;                                           // "line"
    std::vector<std::pair<std::string, std::string>> strings; // --field NAME=VALUE
    std::vector<std::pair<std::string, int32>> integers;      // --int NAME=N

    // Builds the message. B_OK, or B_BAD_VALUE with *problem telling the
    // user what is wrong with the request.
    status_t Build(BMessage* message, std::string* problem) const;
};

// Splits "NAME=VALUE" at its first '='; false when there is none or NAME is empty.
bool SplitAssignment(const std::string& text, std::string* name, std::string* value);
