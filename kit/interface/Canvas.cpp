/*
 * Fills, copies and blends pixels in a 32-bit buffer that the caller supplies. The constructor
 * narrows the clip to the buffer once, and each drawing method cuts its target to that clip before
 * it computes an address, which is why Pixel() has no bounds check. The image and mask methods
 * move their source start by the same amount as the cut, so the visible part stays aligned.
 */
#include <kit/interface/Canvas.h>

#include <kit/graphics/ColorMap.h>

#include <cstring>

namespace {

inline void Put(uint8* p, rgb_color c)
{
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
    p[3] = 255;
}

// Weighted average in integers; the 127 rounds to nearest. Alpha 0 gives under and 255 gives over
// exactly; under 100, over 200, alpha 128 gives 38427 / 255 = 150. Alpha must not exceed 255, or
// the unsigned 255 - alpha wraps.
inline uint8 Mix(uint8 under, uint8 over, uint32 alpha)
{
    return static_cast<uint8>((under * (255 - alpha) + over * alpha + 127) / 255);
}

} // namespace

Canvas::Canvas(uint8* bits, int32 width, int32 height, int32 bytesPerRow, PixelRect clip)
    : fBits(bits), fWidth(width), fHeight(height), fBytesPerRow(bytesPerRow),
      fClip(clip.Intersect(PixelRect {0, 0, width - 1, height - 1}))
{
    // The default rectangle is empty (right -1), so each drawing call returns before it touches
    // the null buffer.
    if (fBits == nullptr)
        fClip = PixelRect {};
}

void Canvas::FillRect(PixelRect rect, const pattern& p, rgb_color high, rgb_color low, drawing_mode mode)
{
    PixelRect r = rect.Intersect(fClip);
    if (!r.IsValid())
        return;
    // Solid means all eight rows are 0xff; low and mode then have no effect.
    bool solid = true;
    for (uint8 row : p.data)
        solid = solid && row == 0xff;
    if (solid) {
        // One row of the colour, then copies of it: backgrounds are most of
        // what a window paints.
        uint8 value[4];
        Put(value, high);
        const size_t count = static_cast<size_t>(r.right - r.left + 1);
        uint8* first = Pixel(r.left, r.top);
        for (size_t i = 0; i < count; i++)
            memcpy(first + i * 4, value, 4);
        for (int32 y = r.top + 1; y <= r.bottom; y++)
            memcpy(Pixel(r.left, y), first, count * 4);
        return;
    }
    for (int32 y = r.top; y <= r.bottom; y++) {
        uint8* px = Pixel(r.left, y);
        // The pattern is anchored to the buffer, not to rect, so neighbouring fills join without a
        // seam. At x = 10 the tested bit is 0x80 >> 2 = 0x20.
        uint8 bits = p.data[y & 7];
        for (int32 x = r.left; x <= r.right; x++, px += 4) {
            if (solid || (bits & (0x80 >> (x & 7))) != 0)
                Put(px, high);
            else if (mode != B_OP_OVER)
                Put(px, low);
        }
    }
}

void Canvas::SetPixel(int32 x, int32 y, rgb_color color)
{
    if (x < fClip.left || x > fClip.right || y < fClip.top || y > fClip.bottom)
        return;
    Put(Pixel(x, y), color);
}

void Canvas::DrawCmap8(const uint8* src, int32 w, int32 h, int32 srcBytesPerRow, int32 x, int32 y, drawing_mode mode,
                       rgb_color transparent)
{
    PixelRect r = PixelRect {x, y, x + w - 1, y + h - 1}.Intersect(fClip);
    if (!r.IsValid() || src == nullptr)
        return;
    const rgb_color* map = system_colors();
    for (int32 py = r.top; py <= r.bottom; py++) {
        // Skips the source rows and columns that were clipped away: with x = -3 and r.left = 0,
        // reading starts at source column 3.
        const uint8* s = src + (py - y) * srcBytesPerRow + (r.left - x);
        uint8* d = Pixel(r.left, py);
        for (int32 px = r.left; px <= r.right; px++, s++, d += 4) {
            if (*s == B_TRANSPARENT_MAGIC_CMAP8) {
                if (mode != B_OP_OVER)
                    Put(d, transparent);
            } else {
                Put(d, map[*s]);
            }
        }
    }
}

void Canvas::DrawRgb32(const uint8* src, int32 w, int32 h, int32 srcBytesPerRow, int32 x, int32 y)
{
    PixelRect r = PixelRect {x, y, x + w - 1, y + h - 1}.Intersect(fClip);
    if (!r.IsValid() || src == nullptr)
        return;
    for (int32 py = r.top; py <= r.bottom; py++) {
        const uint8* s = src + (py - y) * srcBytesPerRow + (r.left - x) * 4;
        uint8* d = Pixel(r.left, py);
        for (int32 px = r.left; px <= r.right; px++, s += 4, d += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            // The source's fourth byte is ignored: this is a plain copy, not a blend.
            d[3] = 255;
        }
    }
}

void Canvas::BlendCoverage(const uint8* mask, int32 w, int32 h, int32 x, int32 y, rgb_color color)
{
    PixelRect r = PixelRect {x, y, x + w - 1, y + h - 1}.Intersect(fClip);
    if (!r.IsValid() || mask == nullptr)
        return;
    for (int32 py = r.top; py <= r.bottom; py++) {
        const uint8* m = mask + (py - y) * w + (r.left - x);
        uint8* d = Pixel(r.left, py);
        for (int32 px = r.left; px <= r.right; px++, m++, d += 4) {
            uint32 a = *m;
            // Zero coverage leaves the pixel untouched.
            if (a == 0)
                continue;
            d[0] = Mix(d[0], color.blue, a);
            d[1] = Mix(d[1], color.green, a);
            d[2] = Mix(d[2], color.red, a);
            d[3] = 255;
        }
    }
}
