// PngReader: a strict reader for the 8-bit RGBA PNGs the kit writes, used
// to check screenshots: signature, chunk CRCs, IHDR, zlib-inflated IDAT and
// row filters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;   // width * height * 4

    // The pixel at (x, y) as 0xRRGGBBAA.
    uint32_t At(uint32_t x, uint32_t y) const;
};

// Reads path; on failure returns false and says why in *error.
bool ReadPng(const std::string& path, PngImage* image, std::string* error);
