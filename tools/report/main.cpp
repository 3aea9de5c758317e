// vexamund-report (--info|--warning|--error TEXT [--file PATH [--line N]]
//                  [--field NAME=VALUE]... [--int NAME=N]... | --clear)
//
// Posts one report (or the clear command) into the window of the running
// vexamund of this user. Exit status 0 once the window has it; 1 when it
// could not be delivered ("vexamund is not running" when no vexamund
// listens); 64 for a bad command line.
#include <tools/report/ReportRequest.h>

#include <kit/app/BMessenger.h>

#include <kit/support/CommandLine.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sysexits.h>

namespace {

constexpr const char* kSignature = "application/x-vnd.qel.vexamund";

// Accepts a decimal number only when the whole text is used up and it fits int32; *value is
// untouched otherwise. Leading spaces and a sign pass, as strtoll takes them.
bool ParseInt32(const std::string& text, int32* value)
{
    // strtoll reads empty text as 0 with end at the NUL, which the checks below would let through.
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text.c_str(), &end, 10);
    // "12x" stops at the x, "3000000000" fits long long but not int32, and a number too big for
    // long long sets errno.
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    *value = static_cast<int32>(parsed);
    return true;
}

int Usage(const std::string& problem)
{
    fprintf(stderr, "vexamund-report: %s\n", problem.c_str());
    return EX_USAGE;
}

} // namespace

// Parses into plain strings, fills a ReportRequest, lets Build check it and sends the result once.
// Mistakes in the request return EX_USAGE before the messenger is made.
int main(int argc, char** argv)
{
    CommandLine commandLine {"Post a report into the running vexamund's window", "vexamund-report", VEXAMUND_VERSION};
    CLI::App& app = commandLine.App();
    std::string info, warning, error, file, line;
    std::vector<std::string> fields, ints;
    bool clear = false;
    auto* infoOption = app.add_option("--info", info, "An information report with this text");
    auto* warningOption = app.add_option("--warning", warning, "A warning with this text");
    auto* errorOption = app.add_option("--error", error, "An error report with this text");
    auto* clearOption = app.add_flag("--clear", clear, "Clear the window's history");
    auto* fileOption = app.add_option("--file", file, "The file the report is about");
    auto* lineOption = app.add_option("--line", line, "The line in that file")->needs(fileOption);
    app.add_option("--field", fields, "A string field: the report shows it as the line \"NAME: VALUE\"")
        ->type_name("NAME=VALUE");
    app.add_option("--int", ints, "A signed 32-bit field: the report shows it as the line \"NAME: N\"")
        ->type_name("NAME=N");
    // An exclusion works both ways in CLI11, so these three calls cover all six pairs of the four
    // options.
    infoOption->excludes(warningOption, errorOption, clearOption);
    warningOption->excludes(errorOption, clearOption);
    errorOption->excludes(clearOption);
    if (std::optional<int> status = commandLine.Parse(argc, argv, EX_USAGE))
        return *status;

    ReportRequest request;
    // count() tells a given option from a missing one, so --info "" still makes an information
    // report, with empty text.
    if (infoOption->count() > 0) {
        request.what = 'infM';
        request.text = info;
    } else if (warningOption->count() > 0) {
        request.what = 'wrnM';
        request.text = warning;
    } else if (errorOption->count() > 0) {
        request.what = 'errM';
        request.text = error;
    } else if (clear) {
        request.what = 'clrM';
    } else {
        return Usage("one of --info, --warning, --error or --clear is needed");
    }
    request.file = file;
    // The option is kept as text until here, so an empty or malformed number gets this message; 0
    // and negative numbers pass.
    if (lineOption->count() > 0) {
        if (!ParseInt32(line, &request.line))
            return Usage("--line takes a whole number, not '" + line + "'");
        request.hasLine = true;
    }
    for (const std::string& field : fields) {
        std::string name, value;
        if (!SplitAssignment(field, &name, &value))
            return Usage("--field takes NAME=VALUE, not '" + field + "'");
        request.strings.emplace_back(name, value);
    }
    for (const std::string& field : ints) {
        std::string name, value;
        int32 number = 0;
        // "N=12" gives the name N and the number 12; "N=" fails in ParseInt32 and "12" in
        // SplitAssignment.
        if (!SplitAssignment(field, &name, &value) || !ParseInt32(value, &number))
            return Usage("--int takes NAME=N with a signed 32-bit N, not '" + field + "'");
        request.integers.emplace_back(name, number);
    }

    BMessage message;
    std::string problem;
    // Catches what the option rules let through, such as --line with an empty --file.
    if (request.Build(&message, &problem) != B_OK)
        return Usage(problem);

    BMessenger messenger(kSignature);
    status_t status = messenger.SendMessage(&message);
    switch (status) {
    case B_OK: return 0;
    case B_NAME_NOT_FOUND: fprintf(stderr, "vexamund is not running\n"); return 1;
    // Prints the reason, then the same line and status as when nothing listens.
    case B_NOT_ALLOWED:
        fprintf(stderr, "vexamund-report: not trusting %s\n", messenger.Problem().c_str());
        fprintf(stderr, "vexamund is not running\n");
        return 1;
    case B_TIMED_OUT:
        fprintf(stderr, "vexamund-report: vexamund did not answer on %s\n", messenger.Path().c_str());
        return 1;
    default: fprintf(stderr, "vexamund-report: the report was not delivered: %s\n", strerror(status)); return 1;
    }
}
