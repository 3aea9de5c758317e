// The colour map behind every B_CMAP8 pixel: 256 fixed entries, the same in
// the running program, the resource compiler and the icon renders.
//
//   0 ..  31  grey ramp, 0 black to 31 white (level i is i * 255 / 31)
//  32 .. 247  6x6x6 colour cube: 32 + 36 * r + 6 * g + b, each of r, g, b
//             0..5 standing for 0, 51, 102, 153, 204, 255
// 248 .. 254  named accents for icons (kColor... below)
//       255   B_TRANSPARENT_MAGIC_CMAP8: transparent (alpha 0)
//
// Every entry but the transparent one has alpha 255.
#pragma once

#include <kit/graphics/GraphicsDefs.h>
#include <kit/support/SupportDefs.h>

// The 256 entries; the pointer is to static storage, valid for the whole
// process. (Also declared in GraphicsDefs.h.)
const rgb_color* system_colors();

// The opaque entry nearest to `color` (squared distance over red, green and
// blue; alpha is ignored). Never returns B_TRANSPARENT_MAGIC_CMAP8.
uint8 IndexForColor(rgb_color color);

// Grey ramp and cube positions.
constexpr uint8 kGreyBase = 0;
constexpr uint8 kGreyLevels = 32;
constexpr uint8 kCubeBase = 32;
constexpr uint8 kCubeLevels = 6;
constexpr uint8 CubeIndex(uint8 r, uint8 g, uint8 b) // each 0..5
{
    return static_cast<uint8>(kCubeBase + 36 * r + 6 * g + b);
}

// Named entries.
constexpr uint8 kColorBlack = 0;
constexpr uint8 kColorWhite = 31;
constexpr uint8 kColorDeepRed = 248;   // outlines of red shapes
constexpr uint8 kColorRed = 249;       // error red
constexpr uint8 kColorAmber = 250;     // warning amber
constexpr uint8 kColorDeepAmber = 251; // outlines of amber shapes
constexpr uint8 kColorBlue = 252;      // information blue
constexpr uint8 kColorDeepBlue = 253;  // outlines of blue shapes
constexpr uint8 kColorGreen = 254;     // check marks
