/*
 * Turns raw RGBA rows into a complete PNG held in memory. EncodePng puts a filter byte before each
 * row, deflates the result in one call, and wraps header and pixels in chunks through AppendChunk,
 * which writes its numbers with AppendBE32.
 */
#include <kit/graphics/PngEncoder.h>

#include <zlib.h>

namespace {

// Most significant byte first, as PNG requires on every machine: 258 becomes 00 00 01 02.
void AppendBE32(std::string* out, uint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((value >> shift) & 0xff));
}

void AppendChunk(std::string* out, const char type[4], const std::string& data)
{
    // The length counts the data alone, while the checksum covers type and data; that is why the
    // two are joined in body first.
    AppendBE32(out, static_cast<uint32>(data.size()));
    std::string body(type, 4);
    body += data;
    out->append(body);
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(body.data()), body.size());
    AppendBE32(out, static_cast<uint32>(crc));
}

} // namespace

std::string EncodePng(const std::string& rgba, int32 width, int32 height, int level)
{
    // Widening before the multiplication keeps large sizes from overflowing 32 bits and passing
    // the check by accident.
    if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4)
        return std::string();
    std::string raw;
    raw.reserve(size_t(height) * (size_t(width) * 4 + 1));
    for (int32 y = 0; y < height; y++) {
        raw.push_back('\0'); // filter type 0: none
        raw.append(rgba, size_t(y) * width * 4, size_t(width) * 4);
    }
    // The buffer starts at zlib's worst case; compress2 then stores the real length in packedSize,
    // and the resize below cuts off the unused tail.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), level) != Z_OK)
        return std::string();
    packed.resize(packedSize);

    std::string header;
    AppendBE32(&header, static_cast<uint32>(width));
    AppendBE32(&header, static_cast<uint32>(height));
    header += '\x08'; // bit depth
    header += '\x06'; // colour type: RGBA
    header += '\0';   // compression
    header += '\0';   // filter method
    header += '\0';   // no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    AppendChunk(&png, "IHDR", header);
    AppendChunk(&png, "IDAT", packed);
    AppendChunk(&png, "IEND", std::string());
    return png;
}
