/*
 * Flattens the bitmap into one packed RGBA string, encodes that in memory, and touches the disk
 * only once the PNG is complete. The bytes go to a uniquely named sibling that is then renamed
 * over path, so a reader finds the old file or the whole new one. A failure at an earlier step
 * leaves path as it was.
 */
#include <kit/interface/PngWriter.h>

#include <kit/interface/BBitmap.h>

#include <kit/graphics/ColorMap.h>
#include <kit/graphics/PngEncoder.h>
#include <kit/support/PosixFile.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

status_t WritePng(const BBitmap* bitmap, const char* path)
{
    if (bitmap == nullptr || path == nullptr || *path == '\0' || bitmap->InitCheck() != B_OK)
        return B_BAD_VALUE;
    const int32 w = bitmap->Width();
    const int32 h = bitmap->Height();
    const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
    const rgb_color* map = system_colors();

    std::string rgba;
    rgba.reserve(static_cast<size_t>(h) * static_cast<size_t>(w) * 4);
    for (int32 y = 0; y < h; y++) {
        const uint8* row = bits + static_cast<size_t>(y) * bitmap->BytesPerRow();
        for (int32 x = 0; x < w; x++) {
            if (bitmap->ColorSpace() == B_CMAP8) {
                rgb_color c = map[row[x]];
                uint8 alpha = row[x] == B_TRANSPARENT_MAGIC_CMAP8 ? 0 : 255;
                rgba.append({char(c.red), char(c.green), char(c.blue), char(alpha)});
            } else {
                const uint8* p = row + x * 4;
                // Memory order is blue, green, red: bytes 10, 20, 30 come out as 30, 20, 10, 255.
                rgba.append({char(p[2]), char(p[1]), char(p[0]), char(255)});
            }
        }
    }
    std::string png = EncodePng(rgba, w, h, -1); // zlib's default level: screenshots are written often
    if (png.empty())
        return B_NO_MEMORY;

    static std::atomic<uint32> counter {0};
    // The process id keeps processes apart, and the counter keeps calls within one process apart.
    std::string temporary =
        std::string(path) + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    status_t status = posix_file::WriteAll(fd, png.data(), png.size());
    // A failed close can be the first sign of a lost write; an earlier error is kept.
    if (close(fd) != 0 && status == B_OK)
        status = errno;
    if (status == B_OK && rename(temporary.c_str(), path) != 0)
        status = errno;
    if (status != B_OK)
        unlink(temporary.c_str());
    return status;
}
