// Fuzz target: the resource block reader, over a whole file image.
//
// The pure parser and BResources reading the same bytes from a file must
// agree; every accepted entry lies inside the block and can be found again
// by type and id and by type and name.
#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "resources: %s\n", what);
        std::abort();
    }
}

// One in-memory file reused for every input.
int ImageFd()
{
    // Created on the first call and kept for the life of the process. A failed creation is kept as
    // well: the caller then sees a negative descriptor and aborts.
    static int fd = memfd_create("vx-fuzz-resources", MFD_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<BResources::Entry> entries;
    size_t block_offset = 0;
    status_t parsed = BResources::ParseImage(data, size, &entries, &block_offset);
    Require(parsed == B_OK || parsed == B_BAD_DATA || parsed == B_ENTRY_NOT_FOUND, "unexpected status from ParseImage");
    if (parsed == B_OK) {
        Require(block_offset <= size, "block starts outside the image");
        // The block ends where the trailer begins, and the trailer takes the last kTrailerSize
        // bytes of the image. Entry offsets count from the start of the block, not of the file.
        const size_t block_size = size - BResources::kTrailerSize - block_offset;
        for (const BResources::Entry& e : entries) {
            // The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and
            // pass. Data may end exactly at the block's end.
            Require(uint64_t {e.dataOffset} + e.dataSize <= block_size, "data outside the block");
            // Strictly less, to leave room for the NUL read below. In a block of 100 bytes, a name
            // at 95 may have 4 characters, with its NUL at 99, but not 5.
            Require(uint64_t {e.nameOffset} + e.nameLength < block_size, "name outside the block");
            const uint8_t* name = data + block_offset + e.nameOffset;
            Require(name[e.nameLength] == 0, "name without its NUL");
            // Without an inner NUL the stored length equals strlen, which matters because the
            // lookup by name below passes a plain C string.
            Require(std::memchr(name, 0, e.nameLength) == nullptr, "NUL inside a name");
        }
    }

    int fd = ImageFd();
    Require(fd >= 0, "no memfd");
    // Drops the previous input first. Otherwise 50 bytes written over 80 would leave 30 old ones
    // at the end, just where the trailer is expected.
    Require(ftruncate(fd, 0) == 0, "cannot empty the memfd");
    Require(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "cannot write the memfd");
    // The memfd has no name in the file system; opening it through /proc gives BFile a read-only
    // description with its own file position.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    BFile file(path.c_str(), B_READ_ONLY);
    BResources resources;
    status_t read = resources.SetTo(&file);
    Require(read == parsed, "BResources and ParseImage disagree");
    if (read != B_OK) {
        Require(resources.CountResources() == 0, "failed reader holds resources");
        return 0;
    }
    // This must hold before the loop, which uses the same index for the reader's resources and for
    // entries.
    Require(resources.CountResources() == static_cast<int32>(entries.size()), "count differs");
    for (int32 i = 0; i < resources.CountResources(); ++i) {
        type_code type = 0;
        int32 id = 0;
        const char* name = nullptr;
        size_t length = 0;
        Require(resources.GetResourceInfo(i, &type, &id, &name, &length), "listed resource has no info");
        size_t by_id = 0, by_name = 0;
        const void* a = resources.FindResource(type, id, &by_id);
        const void* b = resources.FindResource(type, name, &by_name);
        Require(a != nullptr && b != nullptr && by_id == length && by_name == length,
                "listed resource not found again");
        // Ties the entry found by type and id to the entry at this position. Two entries sharing
        // type and id but holding different bytes would fail here for one of them.
        Require(std::memcmp(a, data + block_offset + entries[i].dataOffset, length) == 0,
                "resource bytes differ from the file");
    }
    // The count is the first index past the end; for an empty block that is index 0.
    Require(!resources.GetResourceInfo(resources.CountResources(), nullptr, nullptr, nullptr, nullptr),
            "info past the end");
    return 0;
}
