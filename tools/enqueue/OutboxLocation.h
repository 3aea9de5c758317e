// OutboxLocation: where vexamund-enqueue puts messages; the same outbox
// vexamund-maild sends from.
//
// In order: the --outbox option; $VEXAMUND_OUTBOX; the `outbox` key of
// $XDG_CONFIG_HOME/vexamund/maild.toml (~/.config/...) when that file
// exists; $XDG_DATA_HOME/vexamund/outbox (~/.local/share/...). A leading
// "~/" is the home directory. Relative XDG_* values are ignored, as the XDG
// base directory rules say.
#pragma once

#include <string>

class OutboxLocation {
public:
    // 0 with `dir` set, or non-zero with `error` saying why (a settings file
    // that cannot be parsed, an `outbox` that is not a string, no home).
    static int Resolve(const std::string& option, std::string& dir, std::string& error);

private:
    static std::string Home();
    static std::string Expand(const std::string& path);
    static std::string XdgDir(const char* variable, const char* fallback);
};
