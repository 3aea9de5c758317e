// WritePng: saves a bitmap as an 8-bit RGBA PNG (zlib-compressed, no
// filters). B_RGB32 pixels are written opaque (alpha 255, the kit does not
// use that byte); B_CMAP8 pixels go through system_colors(), with
// B_TRANSPARENT_MAGIC_CMAP8 fully transparent.
//
// The file is written to a temporary name beside path and renamed into
// place, mode 0644 less the umask. B_OK, B_BAD_VALUE for a null or invalid
// bitmap or null path, or the errno of the failing file operation.
#pragma once

#include <kit/support/SupportDefs.h>

class BBitmap;

status_t WritePng(const BBitmap* bitmap, const char* path);
