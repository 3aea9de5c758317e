/*
 * Loads the resource block from the end of a file and answers lookups from a copy in memory. SetTo
 * reads the trailer to learn the block's length, reads the block, and has ParseBlock check it in
 * full before anything is kept. The lookups do no bounds checks of their own: they rely on the
 * offsets in fEntries having passed that check against the same bytes now in fBlock. ParseImage
 * runs the same two parsing steps over bytes already in memory.
 */
#include <kit/storage/BResources.h>

#include <kit/storage/BFile.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters: 01 02
// 00 00 gives 513. Each byte is widened before its shift, which keeps the top one out of the sign
// bit of an int.
uint32 ReadU32(const uint8* p)
{
    return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) | (uint32(p[3]) << 24);
}

uint64 ReadU64(const uint8* p)
{
    return uint64(ReadU32(p)) | (uint64(ReadU32(p + 4)) << 32);
}

} // namespace

BResources::BResources() : fStatus(B_NO_INIT) { }

BResources::~BResources() = default;

void BResources::Unset()
{
    fBlock.clear();
    fBlock.shrink_to_fit();
    fEntries.clear();
    fStatus = B_NO_INIT;
}

status_t BResources::ParseTrailer(const uint8* trailer, uint64 fileSize, size_t* blockLength)
{
    // The size test comes first, so the subtraction of kTrailerSize further down cannot wrap.
    if (fileSize < kTrailerSize || std::memcmp(trailer + 8, kTrailerMagic, 8) != 0)
        return B_ENTRY_NOT_FOUND;
    uint64 length = ReadU64(trailer);
    // In a 100-byte file the length may be 16 to 84. The cap also bounds what SetTo allocates.
    if (length < kHeaderSize || length > kMaxBlockSize || length > fileSize - kTrailerSize)
        return B_BAD_DATA;
    *blockLength = static_cast<size_t>(length);
    return B_OK;
}

// Checks header, table, ranges and duplicates in that order, each step relying on the ones before.
// The entries reach the caller only when everything has passed; on failure the list stays empty.
status_t BResources::ParseBlock(const uint8* block, size_t size, std::vector<Entry>* entries)
{
    entries->clear();
    // The size is tested first because the other tests read the header's 16 bytes.
    if (size < kHeaderSize || size > kMaxBlockSize || std::memcmp(block, kHeaderMagic, 4) != 0 ||
        ReadU32(block + 4) != kFormatVersion || ReadU32(block + 12) != 0)
        return B_BAD_DATA;
    uint32 count = ReadU32(block + 8);
    // size <= 16 MiB, so these sums cannot overflow.
    if (count > kMaxResources || kHeaderSize + size_t(count) * kEntrySize > size)
        return B_BAD_DATA;
    const size_t payloadStart = kHeaderSize + size_t(count) * kEntrySize;

    struct Range {
        size_t begin, end;
    };
    std::vector<Range> ranges;
    std::vector<Entry> parsed;
    try {
        // Two ranges per entry is the most the loop can add, so its push_backs never reallocate
        // and memory can run out only here.
        ranges.reserve(size_t(count) * 2);
        parsed.reserve(count);
    } catch (const std::bad_alloc&) {
        return B_NO_MEMORY;
    }

    for (uint32 i = 0; i < count; i++) {
        const uint8* p = block + kHeaderSize + size_t(i) * kEntrySize;
        Entry e {ReadU32(p),     static_cast<int32>(ReadU32(p + 4)), ReadU32(p + 8), ReadU32(p + 12), ReadU32(p + 16),
                 ReadU32(p + 20)};
        // Name: [offset, offset + length] including its NUL.
        if (e.nameOffset < payloadStart || e.nameOffset > size || e.nameLength >= size - e.nameOffset)
            return B_BAD_DATA;
        const uint8* name = block + e.nameOffset;
        // With no NUL inside, a name's stored length equals its strlen, which Find depends on.
        if (name[e.nameLength] != 0 || std::memchr(name, 0, e.nameLength) != nullptr)
            return B_BAD_DATA;
        // An offset equal to size is allowed, but only for empty data.
        if (e.dataOffset < payloadStart || e.dataOffset > size || e.dataSize > size - e.dataOffset)
            return B_BAD_DATA;
        ranges.push_back({e.nameOffset, size_t(e.nameOffset) + e.nameLength + 1});
        // Empty data covers no bytes. Its range could start where another does and, sorted after
        // it, would look like an overlap.
        if (e.dataSize > 0)
            ranges.push_back({e.dataOffset, size_t(e.dataOffset) + e.dataSize});
        parsed.push_back(e);
    }

    // The ranges must tile the payload: sorted, each starts where the last ended.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // With one entry the payload starts at 40. A 4-letter name and its NUL take 40 to 45, and 16
    // bytes of data take 45 to 61, so the block must be 61 bytes long. Data starting at 46 would
    // leave a gap and fail.
    size_t at = payloadStart;
    for (const Range& r : ranges) {
        if (r.begin != at)
            return B_BAD_DATA; // a gap or an overlap
        at = r.end;
    }
    if (at != size)
        return B_BAD_DATA;

    // No two resources of one type share an id or a name.
    for (size_t i = 0; i < parsed.size(); i++) {
        // Compares every pair, about 8.4 million at the limit of 4,096 entries. Because duplicates
        // are refused, the first match in Find is the only one.
        for (size_t j = i + 1; j < parsed.size(); j++) {
            const Entry& a = parsed[i];
            const Entry& b = parsed[j];
            if (a.type != b.type)
                continue;
            if (a.id == b.id)
                return B_BAD_DATA;
            // Two empty names of one type also count as equal.
            if (a.nameLength == b.nameLength &&
                std::memcmp(block + a.nameOffset, block + b.nameOffset, a.nameLength) == 0)
                return B_BAD_DATA;
        }
    }
    *entries = std::move(parsed);
    return B_OK;
}

status_t BResources::ParseImage(const uint8* image, size_t size, std::vector<Entry>* entries, size_t* blockOffset)
{
    entries->clear();
    if (size < kTrailerSize)
        return B_ENTRY_NOT_FOUND;
    size_t length = 0;
    status_t status = ParseTrailer(image + size - kTrailerSize, size, &length);
    if (status != B_OK)
        return status;
    // Cannot wrap, because ParseTrailer accepted the length against this same size.
    size_t offset = size - kTrailerSize - length;
    status = ParseBlock(image + offset, length, entries);
    if (status == B_OK && blockOffset != nullptr)
        *blockOffset = offset;
    return status;
}

// Works on local copies and moves them into the object last, so a failure at any step leaves it
// empty, with the reason in fStatus.
status_t BResources::SetTo(BFile* file, bool clobber)
{
    Unset();
    if (clobber)
        return fStatus = B_NOT_SUPPORTED;
    if (file == nullptr)
        return fStatus = B_BAD_VALUE;
    status_t status = file->InitCheck();
    if (status != B_OK)
        return fStatus = status;
    off_t fileSize = 0;
    status = file->GetSize(&fileSize);
    if (status != B_OK)
        return fStatus = status;
    // Also keeps the trailer's read position from being negative.
    if (fileSize < off_t(kTrailerSize))
        return fStatus = B_ENTRY_NOT_FOUND;

    uint8 trailer[kTrailerSize];
    ssize_t got = file->ReadAt(fileSize - off_t(kTrailerSize), trailer, sizeof trailer);
    if (got < 0)
        return fStatus = static_cast<status_t>(-got);
    if (size_t(got) != sizeof trailer)
        return fStatus = B_BAD_DATA;
    size_t length = 0;
    status = ParseTrailer(trailer, uint64(fileSize), &length);
    if (status != B_OK)
        return fStatus = status;

    std::vector<uint8> block;
    try {
        block.resize(length);
    } catch (const std::bad_alloc&) {
        return fStatus = B_NO_MEMORY;
    }
    off_t blockStart = fileSize - off_t(kTrailerSize) - off_t(length);
    size_t done = 0;
    // A read may return less than asked. For a 1,000-byte block, a first read of 600 is followed
    // by one for the other 400 at blockStart + 600.
    while (done < length) {
        got = file->ReadAt(blockStart + off_t(done), block.data() + done, length - done);
        if (got < 0)
            return fStatus = static_cast<status_t>(-got);
        if (got == 0)
            return fStatus = B_BAD_DATA; // the file shrank under us
        done += size_t(got);
    }

    std::vector<Entry> entries;
    status = ParseBlock(block.data(), block.size(), &entries);
    if (status != B_OK)
        return fStatus = status;
    // Entries hold offsets, not pointers, so moving the block leaves them valid.
    fBlock = std::move(block);
    fEntries = std::move(entries);
    return fStatus = B_OK;
}

const BResources::Entry* BResources::Find(type_code type, const char* name) const
{
    if (name == nullptr)
        return nullptr;
    size_t length = std::strlen(name);
    for (const Entry& e : fEntries) {
        // Lengths are compared first, so a name that is only a prefix of another does not match,
        // and memcmp stays inside the stored name.
        if (e.type == type && e.nameLength == length && std::memcmp(fBlock.data() + e.nameOffset, name, length) == 0)
            return &e;
    }
    return nullptr;
}

const BResources::Entry* BResources::Find(type_code type, int32 id) const
{
    for (const Entry& e : fEntries) {
        if (e.type == type && e.id == id)
            return &e;
    }
    return nullptr;
}

// When nothing is found, outSize is left untouched.
const void* BResources::FindResource(type_code type, const char* name, size_t* outSize) const
{
    const Entry* e = Find(type, name);
    if (e == nullptr)
        return nullptr;
    if (outSize != nullptr)
        *outSize = e->dataSize;
    return fBlock.data() + e->dataOffset;
}

const void* BResources::FindResource(type_code type, int32 id, size_t* outSize) const
{
    const Entry* e = Find(type, id);
    if (e == nullptr)
        return nullptr;
    if (outSize != nullptr)
        *outSize = e->dataSize;
    return fBlock.data() + e->dataOffset;
}

bool BResources::HasResource(type_code type, const char* name) const
{
    return Find(type, name) != nullptr;
}

bool BResources::HasResource(type_code type, int32 id) const
{
    return Find(type, id) != nullptr;
}

int32 BResources::CountResources() const
{
    // ParseBlock caps the count at kMaxResources, so the cast loses nothing.
    return static_cast<int32>(fEntries.size());
}

bool BResources::GetResourceInfo(int32 index, type_code* type, int32* id, const char** name, size_t* size) const
{
    // The negative test must come before the cast, which would turn -1 into a huge index.
    if (index < 0 || size_t(index) >= fEntries.size())
        return false;
    const Entry& e = fEntries[size_t(index)];
    if (type != nullptr)
        *type = e.type;
    if (id != nullptr)
        *id = e.id;
    // Usable as a C string because ParseBlock checked for the NUL after the name.
    if (name != nullptr)
        *name = reinterpret_cast<const char*>(fBlock.data() + e.nameOffset);
    if (size != nullptr)
        *size = e.dataSize;
    return true;
}
