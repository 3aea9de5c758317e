// Log: the service's log, one line per event on stderr (the journal under
// systemd adds time and unit).
//
// Lines are written with a single write() each, so threads never interleave
// within a line. Text that came from a client or a server (user names, host
// names, server replies) goes through Printable() first, so it cannot forge
// extra lines or terminal escapes. Never pass a password here.
#pragma once

#include <string>
#include <string_view>

class Log {
public:
    // printf-style; a newline is added.
    static void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // `text` with control characters and non-ASCII bytes shown as "\xNN".
    static std::string Printable(std::string_view text);
};
