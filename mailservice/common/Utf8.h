// Utf8: strict reading of UTF-8 text (RFC 3629), for names that come from
// the settings file and go to a server in another form (an IMAP folder).
//
// Untrusted input. Only the shortest form of a code point is taken: an
// overlong form, a surrogate (U+D800 to U+DFFF), a value above U+10FFFF, a
// stray continuation byte and a sequence cut short are all invalid, and
// nothing is guessed or replaced. No allocation; the text is never copied.
#pragma once

#include <cstddef>
#include <string_view>

class Utf8 {
public:
    // The code point that starts at text[*at], which is moved past it;
    // false (and *at left alone) when no valid sequence starts there or
    // *at is at the end.
    static bool Next(std::string_view text, size_t* at, char32_t* code_point);
    // The offset of the first byte that starts no valid sequence, or
    // std::string_view::npos when all of `text` is UTF-8.
    static size_t FirstInvalid(std::string_view text);
};
