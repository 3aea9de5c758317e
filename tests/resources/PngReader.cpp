/*
 * Turns the bytes of a PNG into plain RGBA rows. It checks the signature, walks the chunks while
 * verifying each CRC, joins the IDAT data, inflates it with zlib, and then undoes the row filters
 * from top to bottom. A failure returns false with a reason in *error, and by then the image may
 * already hold a new width and height.
 */
#include <PngReader.h>

#include <cstdint>
#include <cstdlib>
#include <zlib.h>

namespace {

// Reads a big-endian value; the caller makes sure that four bytes exist at that offset. The
// uint8_t casts stop a byte such as 0x89 from being sign-extended into the upper bits.
uint32_t BE32(const std::string& s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16)
        | (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18, the distances are 8, 2 and 6, and b is returned.
int Paeth(int a, int b, int c)
{
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

}  // namespace

bool ReadPng(const std::string& bytes, PngImage* image, std::string* error)
{
    if (bytes.size() < 8 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
        *error = "no PNG signature";
        return false;
    }
    std::string idat;
    bool header = false, end = false;
    size_t at = 8;
    // 12 bytes is the smallest chunk: length, type and CRC of 4 each. This condition also keeps
    // the subtraction in the length check from wrapping below zero.
    while (at + 12 <= bytes.size() && !end) {
        uint32_t length = BE32(bytes, at);
        if (length > bytes.size() - at - 12) {
            *error = "chunk past the end";
            return false;
        }
        std::string type = bytes.substr(at + 4, 4);
        std::string data = bytes.substr(at + 8, length);
        // The CRC covers the type and the data but not the length field, hence the start at + 4
        // and the 4 extra bytes.
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
        if (crc != BE32(bytes, at + 8 + length)) {
            *error = "bad CRC in " + type;
            return false;
        }
        if (type == "IHDR") {
            // The length is tested first, because the other conditions index into data.
            if (length != 13 || data[8] != 8 || data[9] != 6 || data[12] != 0) {
                *error = "not 8-bit RGBA without interlace";
                return false;
            }
            image->width = int(BE32(data, 0));
            image->height = int(BE32(data, 4));
            // The limit bounds the buffers below: 4096 rows of 16385 bytes are about 64 MiB. A
            // size outside it ends in the "missing IHDR or IEND" error.
            header = image->width > 0 && image->height > 0 && image->width <= 4096
                && image->height <= 4096;
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream and can only be inflated once joined.
            idat += data;
        } else if (type == "IEND") {
            end = true;
        }
        at += 12 + length;
    }
    if (!header || !end) {
        *error = "missing IHDR or IEND";
        return false;
    }
    const size_t stride = size_t(image->width) * 4;
    // Each row is preceded by one filter byte, hence stride + 1.
    uLongf rawSize = uLongf((stride + 1) * size_t(image->height));
    std::string raw(rawSize, '\0');
    // uncompress stores the length it produced in rawSize, so a stream that ends early is caught
    // by the comparison with raw.size().
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
            reinterpret_cast<const Bytef*>(idat.data()), uLong(idat.size())) != Z_OK
        || rawSize != raw.size()) {
        *error = "bad image data";
        return false;
    }
    image->rgba.assign(stride * size_t(image->height), '\0');
    for (int y = 0; y < image->height; y++) {
        int filter = uint8_t(raw[size_t(y) * (stride + 1)]);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(raw.data()) + size_t(y) * (stride + 1) + 1;
        uint8_t* out = reinterpret_cast<uint8_t*>(image->rgba.data()) + size_t(y) * stride;
        const uint8_t* up = y > 0 ? out - stride : nullptr;
        for (size_t x = 0; x < stride; x++) {
            // a is the same channel of the pixel to the left, b the byte above, c the one above
            // left; outside the image they count as 0. They come from decoded output, so rows and
            // bytes must be processed in order.
            int a = x >= 4 ? out[x - 4] : 0, b = up ? up[x] : 0, c = (up && x >= 4) ? up[x - 4] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: predictor = 0; break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: predictor = Paeth(a, b, c); break;
                default: *error = "bad row filter"; return false;
            }
            // The sum wraps modulo 256, as the filters require: 200 + 100 gives 44.
            out[x] = uint8_t(in[x] + predictor);
        }
    }
    return true;
}
