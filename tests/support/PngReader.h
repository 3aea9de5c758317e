// PngReader: a strict reader for 8-bit RGBA, non-interlaced PNGs (what the
// kit's screenshots and vexamund-rescomp's renders are): signature, chunk
// CRCs, IHDR, zlib-inflated IDAT and every row filter. For tests that check
// pixels of a written picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba; // width * height * 4, row by row

    // The pixel at (x, y) as 0xRRGGBBAA.
    uint32_t At(uint32_t x, uint32_t y) const;
    // The pixels as bytes (red, green, blue, alpha, ...).
    std::string Bytes() const { return std::string(rgba.begin(), rgba.end()); }
};

// Decodes a PNG held in memory; on failure returns false and says why in
// *error.
bool DecodePng(const std::string& data, PngImage* image, std::string* error);
// Reads and decodes the file at path.
bool ReadPng(const std::string& path, PngImage* image, std::string* error);
