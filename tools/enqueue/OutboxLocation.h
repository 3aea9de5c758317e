// OutboxLocation: where vexamund-enqueue puts messages; the same outbox
// vexamund-maild sends from.
//
// In order: the --outbox option; $VEXAMUND_OUTBOX; the `outbox` setting as
// the service reads it (Settings: $XDG_CONFIG_HOME/vexamund/maild.toml,
// the same keys, checks, "~/" expansion, home directory and defaults; a
// missing file means the defaults). A settings file the service would
// refuse is refused here too.
#pragma once

#include <string>

class OutboxLocation {
public:
    // 0 with `dir` set, or non-zero with `error` saying why (the service's
    // own message for a settings file it would refuse).
    static int Resolve(const std::string& option, std::string& dir, std::string& error);
};
