/*
 * Formats a log line in a fixed buffer and writes it to stderr, and escapes bytes that are not
 * printable ASCII.
 */
#include <mailservice/common/Log.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

void Log::Line(const char* format, ...)
{
    char buffer[2048];
    int n = std::snprintf(buffer, sizeof buffer, "vexamund-maild: ");
    va_list args;
    va_start(args, format);
    // One byte less than what is left keeps room for the newline.
    int m = std::vsnprintf(buffer + n, sizeof buffer - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    size_t length = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    // vsnprintf returns the untruncated length, so a long message is clamped to the 2046 bytes the
    // buffer holds.
    if (length > sizeof buffer - 2)
        length = sizeof buffer - 2;
    buffer[length++] = '\n';
    const char* p = buffer;
    while (length > 0) {
        ssize_t w = write(STDERR_FILENO, p, length);
        if (w <= 0)
            return;
        p += w;
        length -= static_cast<size_t>(w);
    }
}

std::string Log::Printable(std::string_view text, size_t max_shown)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), max_shown));
    for (unsigned char c : text) {
        const bool plain = c >= 0x20 && c < 0x7f;
        // With max_shown 5, "ab\n" gives "ab...", because the escape would bring the length to 6.
        if (out.size() + (plain ? 1 : 4) > max_shown) {
            out += "...";
            break;
        }
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}
