// IconPng: PNG renders of B_CMAP8 icons, for docs and desktop files.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

class IconPng {
public:
    // RGBA pixels (4 bytes per pixel, row by row) of `width` x `height`
    // colour-map indices through system_colors(), each pixel repeated into a
    // scale x scale square; the transparent index is fully transparent.
    static std::string Render(const std::string& indices, int32 width, int32 height, int32 scale);

    // An 8-bit RGBA PNG (no interlace, filter 0 on every row) of the pixels.
    // Empty on a zlib failure or when rgba does not hold width x height pixels.
    static std::string Encode(const std::string& rgba, int32 width, int32 height);
};
