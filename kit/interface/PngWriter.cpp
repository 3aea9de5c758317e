#include "PngWriter.h"

#include "BBitmap.h"

#include <ColorMap.h>

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void PutU32(std::string& out, uint32 v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void Chunk(std::string& out, const char type[4], const std::string& data)
{
    PutU32(out, static_cast<uint32>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    PutU32(out, static_cast<uint32>(crc));
}

status_t WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return B_OK;
}

}  // namespace

status_t WritePng(const BBitmap* bitmap, const char* path)
{
    if (bitmap == nullptr || path == nullptr || *path == '\0' || bitmap->InitCheck() != B_OK)
        return B_BAD_VALUE;
    const int32 w = bitmap->Width();
    const int32 h = bitmap->Height();
    const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
    const rgb_color* map = system_colors();

    // Rows of filter byte 0 followed by RGBA pixels.
    std::vector<uint8> raw;
    raw.reserve(static_cast<size_t>(h) * (1 + static_cast<size_t>(w) * 4));
    for (int32 y = 0; y < h; y++) {
        raw.push_back(0);
        const uint8* row = bits + static_cast<size_t>(y) * bitmap->BytesPerRow();
        for (int32 x = 0; x < w; x++) {
            if (bitmap->ColorSpace() == B_CMAP8) {
                rgb_color c = map[row[x]];
                uint8 alpha = row[x] == B_TRANSPARENT_MAGIC_CMAP8 ? 0 : 255;
                raw.insert(raw.end(), {c.red, c.green, c.blue, alpha});
            } else {
                const uint8* p = row + x * 4;
                raw.insert(raw.end(), {p[2], p[1], p[0], 255});
            }
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, raw.data(), static_cast<uLong>(raw.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return B_NO_MEMORY;
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutU32(header, static_cast<uint32>(w));
    PutU32(header, static_cast<uint32>(h));
    header += std::string("\x08\x06\x00\x00\x00", 5);   // 8 bits, RGBA, deflate, no filter, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", std::string());

    static std::atomic<uint32> counter{0};
    std::string temporary = std::string(path) + ".tmp." + std::to_string(getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    status_t status = WriteAll(fd, png);
    if (close(fd) != 0 && status == B_OK)
        status = errno;
    if (status == B_OK && rename(temporary.c_str(), path) != 0)
        status = errno;
    if (status != B_OK)
        unlink(temporary.c_str());
    return status;
}
