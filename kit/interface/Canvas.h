// Canvas: painting operations on a block of B_RGB32 pixels (blue, green,
// red, alpha in memory), each clipped to a pixel rectangle. Used by BView
// for windows and off-screen bitmaps alike. Pixels are written opaque.
#pragma once

#include <kit/graphics/GraphicsDefs.h>
#include <kit/interface/InterfaceDefs.h>
#include <kit/support/SupportDefs.h>

#include <algorithm>

// Inclusive integer pixel rectangle.
struct PixelRect {
    int32 left = 0;
    int32 top = 0;
    int32 right = -1;
    int32 bottom = -1;

    bool IsValid() const { return left <= right && top <= bottom; }
    PixelRect Intersect(const PixelRect& o) const
    {
        return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    }
};

class Canvas {
public:
    // bits: width × height pixels, bytesPerRow apart; clip is intersected
    // with the buffer.
    Canvas(uint8* bits, int32 width, int32 height, int32 bytesPerRow, PixelRect clip);

    const PixelRect& Clip() const { return fClip; }

    // Pattern pixels (x, y) use bit (7 - x % 8) of row y % 8: set paints
    // high, clear paints low, or nothing in B_OP_OVER.
    void FillRect(PixelRect rect, const pattern& p, rgb_color high, rgb_color low, drawing_mode mode);
    void SetPixel(int32 x, int32 y, rgb_color color);
    // An 8-bit index image (rows srcBytesPerRow apart) at (x, y) through the
    // colour map; the transparent index paints `transparent` in B_OP_COPY and
    // nothing in B_OP_OVER.
    void DrawCmap8(const uint8* src, int32 w, int32 h, int32 srcBytesPerRow, int32 x, int32 y, drawing_mode mode,
                   rgb_color transparent);
    void DrawRgb32(const uint8* src, int32 w, int32 h, int32 srcBytesPerRow, int32 x, int32 y);
    // Blends `color` by an 8-bit coverage mask (rows w bytes) at (x, y).
    void BlendCoverage(const uint8* mask, int32 w, int32 h, int32 x, int32 y, rgb_color color);

private:
    uint8* Pixel(int32 x, int32 y) const { return fBits + y * fBytesPerRow + x * 4; }

    uint8* fBits;
    int32 fWidth;
    int32 fHeight;
    int32 fBytesPerRow;
    PixelRect fClip;
};
