// Log: the service's log, one line per event on stderr (the journal under
// systemd adds time and unit).
//
// Lines are written with a single write() each, so threads never interleave
// within a line. Text that came from a client, a server or a program (user
// names, host names, server replies, a password command's complaint) goes
// through Printable() first, so it cannot forge extra lines or terminal
// escapes. Never pass a password here; text that may hold one is cut with
// SecretCut before it is made printable.
#pragma once

#include <string>
#include <string_view>

class Log {
public:
    // printf-style; a newline is added.
    static void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // `text` with control characters, DEL and non-ASCII bytes shown as
    // "\xNN"; every other byte (the backslash too) stays, so that text
    // already made printable is left as it is: Printable(Printable(t)) ==
    // Printable(t). With `max_shown`, at most that many characters are
    // shown (an escape is never split), followed by "..." when some are left.
    static constexpr size_t kUnbounded = static_cast<size_t>(-1);
    static std::string Printable(std::string_view text, size_t max_shown = kUnbounded);
};
