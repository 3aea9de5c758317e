/*
 * Decodes a PNG in three passes: walk the chunks while checking them and collecting the compressed
 * data, inflate it all at once, then undo the row filters into the image's pixels. ReadPng only
 * loads the file and hands it to DecodePng. Failures set *error and return false, but the image
 * may already be partly filled by then.
 */
#include <tests/support/PngReader.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <zlib.h>

namespace {

// Big-endian, as PNG stores its numbers. Each char passes through uint8_t first because a signed
// char of 0x80 or more would spread its sign bits over the upper bytes.
uint32_t U32(const std::string& s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a=10, b=20, c=15 the
// estimate is 15, so c wins with distance 0.
int Paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

} // namespace

uint32_t PngImage::At(uint32_t x, uint32_t y) const
{
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool ReadPng(const std::string& path, PngImage* image, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return DecodePng(data, image, error);
}

bool DecodePng(const std::string& data, PngImage* image, std::string* error)
{
    if (data.size() < 8 || data.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
        *error = "no PNG signature";
        return false;
    }
    size_t at = 8;
    std::string idat;
    bool header = false, end = false;
    // 12 is the size of a chunk without its body: length, type and CRC, four bytes each.
    while (at + 12 <= data.size() && !end) {
        uint32_t length = U32(data, at);
        if (at + 12 + length > data.size()) {
            *error = "truncated chunk";
            return false;
        }
        std::string type = data.substr(at + 4, 4);
        // The CRC covers the type and the body but not the length field, hence length + 4.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data() + at + 4), length + 4);
        if (crc != U32(data, at + 8 + length)) {
            *error = "bad CRC in " + type;
            return false;
        }
        const std::string body = data.substr(at + 8, length);
        if (type == "IHDR") {
            // The length test comes first, so the body bytes after it are only read when they
            // exist.
            if (length != 13 || body[8] != 8 || body[9] != 6 || body[10] != 0 || body[11] != 0 || body[12] != 0) {
                *error = "not an 8-bit RGBA non-interlaced image";
                return false;
            }
            image->width = U32(body, 0);
            image->height = U32(body, 4);
            header = true;
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so the pieces are joined
            // before inflating.
            idat += body;
        } else if (type == "IEND") {
            end = true;
        }
        at += 12 + length;
    }
    if (!header || !end || idat.empty()) {
        *error = "missing IHDR, IDAT or IEND";
        return false;
    }
    const size_t stride = size_t(image->width) * 4;
    // Each row has one filter byte in front: a 2 by 3 image has a stride of 8 and inflates to 27
    // bytes.
    uLongf rawSize = static_cast<uLongf>((stride + 1) * image->height);
    std::vector<uint8_t> raw(rawSize);
    if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        rawSize != raw.size()) {
        *error = "IDAT does not inflate to the image size";
        return false;
    }
    image->rgba.assign(stride * image->height, 0);
    for (uint32_t y = 0; y < image->height; y++) {
        uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* src = &raw[y * (stride + 1) + 1];
        uint8_t* row = &image->rgba[y * stride];
        const uint8_t* up = y > 0 ? &image->rgba[(y - 1) * stride] : nullptr;
        for (size_t i = 0; i < stride; i++) {
            // Left, upper and upper-left neighbours come from finished output, not from the
            // filtered input, and lie one whole pixel (four bytes) back. Outside the image they
            // count as 0.
            int a = i >= 4 ? row[i - 4] : 0;
            int b = up ? up[i] : 0;
            int c = (up && i >= 4) ? up[i - 4] : 0;
            int v = src[i];
            switch (filter) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: v += Paeth(a, b, c); break;
            default: *error = "bad filter type"; return false;
            }
            // Filters add modulo 256, so 200 + 100 is stored as 44; the average above needs the
            // full int sum.
            row[i] = uint8_t(v);
        }
    }
    return true;
}
