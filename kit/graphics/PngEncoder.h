// EncodePng: the one PNG encoder of the tree. An 8-bit RGBA PNG (colour
// type 6, no interlace, filter 0 on every row, zlib at `level` 0..9 or -1
// for zlib's default) of width x height pixels, 4 bytes each, row by row.
// Empty when rgba does not hold exactly that many pixels or zlib fails.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>

std::string EncodePng(const std::string& rgba, int32 width, int32 height, int level);
