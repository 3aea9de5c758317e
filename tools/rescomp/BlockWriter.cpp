/*
 * Lays resources out as one block in memory and swaps that block onto the end of a file. Build
 * checks the items first, then writes a header, a table of fixed-size entries, the names, the data
 * and a trailer holding the length. Attach reads the trailer at the file's end to find where the
 * file's own content stops, cuts there and writes the new block.
 */
#include <tools/rescomp/BlockWriter.h>

#include <kit/storage/BResources.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Overwrites four bytes already in the string, lowest byte first: 0x0102 becomes 02 01 00 00. The
// string must already reach at + 3.
void PutU32(std::string* out, size_t at, uint32 value)
{
    for (int i = 0; i < 4; i++)
        (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void AppendU64(std::string* out, uint64 value)
{
    for (int i = 0; i < 8; i++)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

const uint8* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8*>(s.data());
}

// Reads exactly size bytes at offset; B_OK or an errno.
status_t ReadExactly(int fd, off_t offset, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, static_cast<char*>(buffer) + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : B_BAD_DATA;
        done += size_t(got);
    }
    return B_OK;
}

} // namespace

status_t BlockWriter::Build(const std::vector<ResourceItem>& items, std::string* block)
{
    if (items.size() > BResources::kMaxResources)
        return B_BAD_VALUE;
    std::set<std::pair<type_code, int32>> ids;
    std::set<std::pair<type_code, std::string>> names;
    size_t total = BResources::kHeaderSize + items.size() * BResources::kEntrySize;
    for (const ResourceItem& item : items) {
        // Ids and names are unique within a type; two types may share them. A NUL inside a name
        // would clash with the one that ends it.
        if (item.name.find('\0') != std::string::npos || !ids.insert({item.type, item.id}).second ||
            !names.insert({item.type, item.name}).second)
            return B_BAD_VALUE;
        total += item.name.size() + 1 + item.data.size();
        if (total > BResources::kMaxBlockSize)
            return B_BAD_VALUE;
    }

    // The table is zero-filled now and patched below, once the offsets are known.
    std::string out(BResources::kHeaderSize + items.size() * BResources::kEntrySize, '\0');
    std::memcpy(out.data(), BResources::kHeaderMagic, 4);
    PutU32(&out, 4, BResources::kFormatVersion);
    PutU32(&out, 8, static_cast<uint32>(items.size()));
    PutU32(&out, 12, 0);
    std::vector<uint32> nameOffsets;
    for (const ResourceItem& item : items) {
        // Offsets count from the block's start. For the names "a" and "bc", the second name lies 2
        // bytes after the first, and the first data 5 bytes after the first name, NULs included.
        nameOffsets.push_back(static_cast<uint32>(out.size()));
        out += item.name;
        out.push_back('\0');
    }
    for (size_t i = 0; i < items.size(); i++) {
        const ResourceItem& item = items[i];
        size_t entry = BResources::kHeaderSize + i * BResources::kEntrySize;
        PutU32(&out, entry, item.type);
        PutU32(&out, entry + 4, static_cast<uint32>(item.id));
        PutU32(&out, entry + 8, nameOffsets[i]);
        PutU32(&out, entry + 12, static_cast<uint32>(item.name.size()));
        PutU32(&out, entry + 16, static_cast<uint32>(out.size()));
        PutU32(&out, entry + 20, static_cast<uint32>(item.data.size()));
        out += item.data;
    }
    // Taken before the trailer is added, so it counts neither itself nor the magic.
    uint64 length = out.size();
    AppendU64(&out, length);
    out.append(BResources::kTrailerMagic, 8);
    *block = std::move(out);
    return B_OK;
}

status_t BlockWriter::Attach(const std::string& block, const char* path)
{
    // Checked before the file is opened, so a bad block leaves it unchanged.
    std::vector<BResources::Entry> entries;
    if (BResources::ParseImage(Bytes(block), block.size(), &entries, nullptr) != B_OK)
        return B_BAD_VALUE;

    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    // Where the file's own content ends: before an existing block, if any.
    off_t end = st.st_size;
    if (st.st_size >= off_t(BResources::kTrailerSize)) {
        uint8 trailer[BResources::kTrailerSize];
        status_t status = ReadExactly(fd, st.st_size - off_t(sizeof trailer), trailer, sizeof trailer);
        size_t length = 0;
        if (status == B_OK)
            status = BResources::ParseTrailer(trailer, uint64(st.st_size), &length);
        // With a 16-byte trailer and a length of 484, the content of a 10000-byte file ends at
        // 9500. B_ENTRY_NOT_FOUND means no block, so the whole file is kept; any other error
        // returns before the file is cut.
        if (status == B_OK)
            end = st.st_size - off_t(BResources::kTrailerSize) - off_t(length);
        else if (status != B_ENTRY_NOT_FOUND) {
            close(fd);
            return status;
        }
    }
    status_t result = B_OK;
    // Cutting first keeps a shorter new block from leaving old bytes after its trailer, which must
    // come last.
    if (ftruncate(fd, end) != 0)
        result = errno;
    size_t done = 0;
    while (result == B_OK && done < block.size()) {
        ssize_t put = pwrite(fd, block.data() + done, block.size() - done, end + off_t(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            result = errno;
        else
            done += size_t(put);
    }
    if (close(fd) != 0 && result == B_OK)
        result = errno;
    return result;
}
