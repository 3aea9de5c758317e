// BFont: a font family, style and size, measured and rendered with
// SDL2_ttf. Font files are found through fontconfig the first time a font's
// metrics or glyphs are needed; a font whose family cannot be found falls
// back to fontconfig's best match, and with no usable font file at all the
// metrics are estimates from the size and nothing is drawn.
//
// The system fonts be_plain_font ("DejaVu Sans", "Book", 12) and
// be_bold_font ("DejaVu Sans", "Bold", 12) are global pointers that may be
// pointed at other fonts (the caller keeps those alive).
//
// Threads: a BFont is a plain value; measuring and drawing may happen on any
// thread (the shared glyph engine locks itself).
#pragma once

#include <kit/interface/InterfaceDefs.h>
#include <kit/support/SupportDefs.h>

#include <cstddef>
#include <string>

struct font_height {
    float ascent = 0;  // baseline to the top of the tallest glyph
    float descent = 0; // baseline to the bottom of the lowest glyph (positive)
    float leading = 0; // extra space between lines
};

class BFont {
public:
    constexpr BFont() : BFont("DejaVu Sans", "Book", 12.0f) { }
    constexpr BFont(const char* family, const char* style, float size) : fSize(size)
    {
        CopyName(fFamily, family);
        CopyName(fStyle, style);
    }
    BFont(const BFont& other) = default;
    BFont& operator=(const BFont& other) = default;

    // Family ("DejaVu Sans") and style ("Book", "Bold", "Oblique", ...).
    // Names longer than 63 bytes are cut.
    void SetFamilyAndStyle(const char* family, const char* style);
    void GetFamilyAndStyle(char family[64], char style[64]) const;
    const char* Family() const { return fFamily; }
    const char* Style() const { return fStyle; }

    void SetSize(float size); // in pixels; clamped to 1 .. 1000
    float Size() const { return fSize; }

    // ascent, descent and leading of the font at its size, or the override.
    void GetHeight(font_height* height) const;

    // Makes GetHeight report exactly these values (for layouts that need
    // known metrics). Drawing then renders the real glyphs at the size whose
    // ascent + descent comes closest to the override's.
    void SetHeightOverride(const font_height& height);
    void ClearHeightOverride();
    bool HasHeightOverride() const { return fHasOverride; }

    // Advance width of a UTF-8 string in pixels (0 for null or empty).
    float StringWidth(const char* string) const;

    // The string itself when it is at most `width` pixels wide; otherwise
    // its longest beginning of whole characters followed by an ellipsis
    // ("…") that is (the ellipsis alone when no character fits). Measures
    // about twice as much of the string as fits, however long it is.
    std::string Truncated(const char* string, float width) const;
    // The bytes (whole characters) of the string's beginning that reach at
    // least `width` pixels; its whole length when it is narrower. Measures
    // at most about twice that beginning.
    size_t BytesToCover(const char* string, float width) const;

    // The size glyphs are rendered at (Size(), or the one chosen for the
    // height override).
    float RenderSize() const;

    bool operator==(const BFont& other) const;
    bool operator!=(const BFont& other) const { return !(*this == other); }

private:
    static constexpr void CopyName(char* to, const char* from)
    {
        int i = 0;
        if (from != nullptr)
            for (; i < 63 && from[i] != '\0'; i++)
                to[i] = from[i];
        for (; i < 64; i++)
            to[i] = '\0';
    }

    char fFamily[64] = {};
    char fStyle[64] = {};
    float fSize = 12.0f;
    bool fHasOverride = false;
    font_height fOverride {};
};

// Never null. Reassignable; the defaults live for the whole process.
extern const BFont* be_plain_font;
extern const BFont* be_bold_font;
