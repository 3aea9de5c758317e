/*
 * Decodes UTF-8 one code point at a time and finds the first byte where that fails; FirstInvalid
 * walks the text by calling Next, which moves the offset only on success.
 */
#include <mailservice/common/Utf8.h>

bool Utf8::Next(std::string_view text, size_t* at, char32_t* code_point)
{
    const size_t i = *at;
    if (i >= text.size())
        return false;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        *code_point = lead;
        *at = i + 1;
        return true;
    }
    size_t length;
    char32_t value;
    char32_t least; // the smallest value this length may carry
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return false; // a continuation byte, 0xc0/0xc1 (always overlong) or 0xf5 and above
    }
    if (text.size() - i < length)
        return false;
    for (size_t k = 1; k < length; k++) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80)
            return false;
        // Each continuation byte adds 6 bits: 0xc3 0xa9 starts with 3, then 3 * 64 + 0x29 gives
        // 0xe9.
        value = (value << 6) | (next & 0x3f);
    }
    // Catches what the lead byte alone lets through: 0xe0 0x80 0x80 gives 0, below 0x800; 0xed
    // 0xa0 0x80 gives the surrogate 0xd800; 0xf4 0x90 0x80 0x80 gives 0x110000.
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return false;
    *code_point = value;
    *at = i + length;
    return true;
}

size_t Utf8::FirstInvalid(std::string_view text)
{
    size_t at = 0;
    char32_t ignored;
    while (at < text.size())
        if (!Next(text, &at, &ignored))
            return at;
    return std::string_view::npos;
}
