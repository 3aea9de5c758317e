/*
 * Builds the fixed palette at compile time and answers colour lookups by scanning it. Both public
 * functions read the same constant table, so an index found by IndexForColor can be used directly
 * on the pointer from system_colors().
 */
#include <kit/graphics/ColorMap.h>

#include <array>

namespace {

constexpr std::array<rgb_color, 256> BuildColorMap()
{
    std::array<rgb_color, 256> map {};
    for (int i = 0; i < kGreyLevels; i++) {
        // Integer division rounds down: step 1 gives 8 (255 / 31), step 16 gives 131, and step 31
        // gives exactly 255.
        uint8 level = static_cast<uint8>(i * 255 / (kGreyLevels - 1));
        map[kGreyBase + i] = make_color(level, level, level);
    }
    for (int r = 0; r < kCubeLevels; r++)
        for (int g = 0; g < kCubeLevels; g++)
            for (int b = 0; b < kCubeLevels; b++)
                map[CubeIndex(r, g, b)] =
                    make_color(static_cast<uint8>(r * 51), static_cast<uint8>(g * 51), static_cast<uint8>(b * 51));
    map[kColorDeepRed] = make_color(128, 16, 16);
    map[kColorRed] = make_color(218, 40, 36);
    map[kColorAmber] = make_color(250, 184, 20);
    map[kColorDeepAmber] = make_color(132, 80, 0);
    map[kColorBlue] = make_color(44, 110, 214);
    map[kColorDeepBlue] = make_color(18, 46, 120);
    map[kColorGreen] = make_color(46, 168, 64);
    map[B_TRANSPARENT_MAGIC_CMAP8] = make_color(255, 255, 255, 0);
    return map;
}

constexpr std::array<rgb_color, 256> kColorMap = BuildColorMap();

} // namespace

const rgb_color* system_colors()
{
    return kColorMap.data();
}

uint8 IndexForColor(rgb_color color)
{
    int best = 0;
    // A negative distance means that no entry has been compared yet.
    long bestDistance = -1;
    for (int i = 0; i < 256; i++) {
        if (i == B_TRANSPARENT_MAGIC_CMAP8)
            continue;
        long dr = long(color.red) - kColorMap[i].red;
        long dg = long(color.green) - kColorMap[i].green;
        long db = long(color.blue) - kColorMap[i].blue;
        long distance = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index on a tie: black gives 0, not its cube twin
        // 32, and white gives 31, not 247.
        if (bestDistance < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return static_cast<uint8>(best);
}
