// ReadPng: decodes the PNGs that vexamund-rescomp writes (8-bit RGBA, no
// interlace; every row filter is undone), for comparing committed renders.
#pragma once

#include <string>

struct PngImage {
    int width = 0;
    int height = 0;
    std::string rgba;   // 4 bytes per pixel, row by row
};

// False (with *error set) when the file is not such a PNG or is damaged.
bool ReadPng(const std::string& bytes, PngImage* image, std::string* error);
