/*
 * Enlarges an icon of palette indices into RGBA bytes and hands such bytes to the PNG encoder.
 */
#include <tools/rescomp/IconPng.h>

#include <kit/graphics/ColorMap.h>
#include <kit/graphics/GraphicsDefs.h>
#include <kit/graphics/PngEncoder.h>

std::string IconPng::Render(const std::string& indices, int32 width, int32 height, int32 scale)
{
    // Bad sizes yield an empty string; the length check keeps the index lookups below in range.
    if (width <= 0 || height <= 0 || scale <= 0 || indices.size() != size_t(width) * size_t(height))
        return std::string();
    const rgb_color* colors = system_colors();
    std::string rgba;
    rgba.reserve(size_t(width) * height * scale * scale * 4);
    for (int32 y = 0; y < height * scale; y++) {
        for (int32 x = 0; x < width * scale; x++) {
            // Integer division repeats each pixel scale times both ways: with width 2 and scale 2,
            // x 3 and y 1 read index 0 * 2 + 1 = 1.
            uint8 index = static_cast<uint8>(indices[size_t(y / scale) * width + size_t(x / scale)]);
            rgb_color c = colors[index];
            // Transparent pixels become four zero bytes.
            uint8 alpha = index == B_TRANSPARENT_MAGIC_CMAP8 ? 0 : 255;
            rgba.push_back(static_cast<char>(alpha ? c.red : 0));
            rgba.push_back(static_cast<char>(alpha ? c.green : 0));
            rgba.push_back(static_cast<char>(alpha ? c.blue : 0));
            rgba.push_back(static_cast<char>(alpha));
        }
    }
    return rgba;
}

std::string IconPng::Encode(const std::string& rgba, int32 width, int32 height)
{
    return EncodePng(rgba, width, height, 9);
}
