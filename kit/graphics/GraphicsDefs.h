// Colours, colour spaces and drawing modes shared by the interface kit.
//
// B_CMAP8 pixels are indices into the 256-entry colour map of ColorMap.h
// (system_colors()); index B_TRANSPARENT_MAGIC_CMAP8 means "no pixel here".
#pragma once

#include <kit/support/SupportDefs.h>

struct rgb_color {
    uint8 red;
    uint8 green;
    uint8 blue;
    uint8 alpha;

    constexpr bool operator==(const rgb_color& other) const
    {
        return red == other.red && green == other.green && blue == other.blue && alpha == other.alpha;
    }
    constexpr bool operator!=(const rgb_color& other) const { return !(*this == other); }
};

constexpr rgb_color make_color(uint8 red, uint8 green, uint8 blue, uint8 alpha = 255)
{
    return rgb_color {red, green, blue, alpha};
}

enum color_space {
    B_NO_COLOR_SPACE = 0,
    B_CMAP8 = 4, // one byte per pixel, an index into system_colors()
    B_RGB32 = 8, // four bytes per pixel
};

enum drawing_mode {
    B_OP_COPY = 0, // every source pixel replaces the destination
    B_OP_OVER = 1, // transparent source pixels leave the destination alone
};
// The drawing values the history items pass on keep their numbers.
static_assert(uint32(B_CMAP8) == 4, "8-bit colour-mapped bitmaps");
static_assert(uint32(B_OP_OVER) == 1, "'over': only the source's own pixels paint");

// The colour-map index that stands for a transparent pixel in B_CMAP8 data.
constexpr uint8 B_TRANSPARENT_MAGIC_CMAP8 = 255;

// The colour map itself (256 entries, defined once in ColorMap.cpp).
const rgb_color* system_colors();
