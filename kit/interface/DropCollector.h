// DropCollector: gathers the files of one drag-and-drop (SDL_DROPBEGIN,
// SDL_DROPFILE..., SDL_DROPCOMPLETE) into ONE B_SIMPLE_DATA message with an
// entry_ref "refs" per file, in drop order.
//
// The paths come from another program and are only turned into entry_refs
// (no file is opened); paths that cannot be made into a reference are left
// out, and at most kMaxFiles are kept.
#pragma once

#include <kit/app/BMessage.h>
#include <kit/support/SupportDefs.h>

#include <memory>

class DropCollector {
public:
    static constexpr int32 kMaxFiles = 10000;

    void Begin();
    // A file of the current drop. Outside Begin/Complete (a source that
    // sends no begin), the file is a drop of its own: its message is
    // returned at once.
    std::unique_ptr<BMessage> AddFile(const char* path);
    // Ends the drop: its message (B_SIMPLE_DATA; without "refs" when no
    // path could be made into a reference), or null when no drop was open
    // or no file came (a drop of text only).
    std::unique_ptr<BMessage> Complete();
    bool InDrop() const { return fMessage != nullptr; }

private:
    std::unique_ptr<BMessage> fMessage;
    int32 fCount = 0; // refs added
    int32 fSeen = 0;  // files offered
};
