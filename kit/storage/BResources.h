// BResources: reads the resource block that the build appends to an
// executable (tools/rescomp writes it, cmake/Resources.cmake attaches it).
//
// ---------------------------------------------------------------------------
// Resource block format (the only description of it; version 1)
// ---------------------------------------------------------------------------
// All integers are little-endian. The block is appended to the end of a file;
// the file's last 16 bytes are the trailer that finds it:
//
//   trailer (16 bytes, at file size - 16)
//     uint64  block length L (header, table, names and data; not the trailer)
//     char[8] "VXRSBLK1"
//
// The block starts at file size - 16 - L:
//
//   header (16 bytes)
//     char[4] "VXRS"
//     uint32  format version, 1
//     uint32  resource count N
//     uint32  reserved, 0
//   table (N entries of 24 bytes)
//     uint32  type code (four characters, first in the most significant byte)
//     int32   id
//     uint32  name offset   (from the block's first byte)
//     uint32  name length   (bytes, without the NUL that follows the name)
//     uint32  data offset   (from the block's first byte)
//     uint32  data size
//   payload: the names (each followed by one NUL) and the data, in any order
//
// A block is accepted only when L <= kMaxBlockSize, N <= kMaxResources, the
// table fits, every name and data range lies inside the payload, names hold
// no NUL and end with one, the ranges do not overlap and together cover the
// payload exactly (no gaps, nothing left over), and no two resources share a
// type and id or a type and name. Anything else is a damaged block.
//
// Contents of the application's typed resources:
//   'MIMS'  text followed by its NUL
//   'APPF'  uint32 launch flags (4 bytes)
//   'MSGG'  a flattened BMessage (BMessage::Flatten)
//   'MICN'  16x16 B_CMAP8 pixels, row by row (256 bytes)
//   'ICON'  32x32 B_CMAP8 pixels, row by row (1,024 bytes)
//   'APPV'  version record, 340 bytes:
//             uint32 major, uint32 middle, uint32 minor,
//             uint32 variety (0 development, 1 alpha, 2 beta, 3 gamma,
//                             4 golden master, 5 final),
//             uint32 internal (the number after the variety: "beta 1"),
//             char[64] short info, char[256] long info
//             (texts NUL-terminated, the rest of each field zeroed)
// ---------------------------------------------------------------------------
//
// The file is untrusted input: a file without a block gives
// B_ENTRY_NOT_FOUND, a damaged one B_BAD_DATA; neither reads outside the file.
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>
#include <vector>

class BFile;

class BResources {
public:
    BResources();
    ~BResources();

    BResources(const BResources&) = delete;
    BResources& operator=(const BResources&) = delete;

    // Reads the block of `file` (used: InitCheck, GetSize, ReadAt; the file
    // is not kept). clobber true (replacing the resources) is not offered:
    // B_NOT_SUPPORTED. Returns B_OK, B_BAD_VALUE (null file), the file's
    // InitCheck or read error, B_ENTRY_NOT_FOUND (no block), B_BAD_DATA
    // (damaged block) or B_NO_MEMORY. On failure the object holds nothing.
    status_t SetTo(BFile* file, bool clobber = false);
    status_t InitCheck() const { return fStatus; }

    // The resource's bytes, owned by this object and valid until the next
    // SetTo or its destruction; null when there is none. outSize (optional)
    // receives the size. A resource of size 0 gives a non-null pointer.
    const void* FindResource(type_code type, const char* name, size_t* outSize) const;
    const void* FindResource(type_code type, int32 id, size_t* outSize) const;
    bool HasResource(type_code type, const char* name) const;
    bool HasResource(type_code type, int32 id) const;

    int32 CountResources() const;
    // The index-th resource in table order; false past the end. name points
    // into this object's storage. Any out pointer may be null.
    bool GetResourceInfo(int32 index, type_code* type, int32* id, const char** name, size_t* size) const;

    // --- the format, as pure functions over bytes ---
    static constexpr size_t kTrailerSize = 16;
    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kEntrySize = 24;
    static constexpr size_t kMaxBlockSize = 16 * 1024 * 1024;
    static constexpr uint32 kMaxResources = 4096;
    static constexpr uint32 kFormatVersion = 1;
    static constexpr char kTrailerMagic[9] = "VXRSBLK1";
    static constexpr char kHeaderMagic[5] = "VXRS";

    struct Entry {
        type_code type;
        int32 id;
        uint32 nameOffset; // into the block; the name is NUL-terminated there
        uint32 nameLength;
        uint32 dataOffset;
        uint32 dataSize;
    };

    // The block length named by a 16-byte trailer at the end of a file of
    // fileSize bytes. B_ENTRY_NOT_FOUND without the magic, B_BAD_DATA for a
    // length that does not fit the file or the cap.
    static status_t ParseTrailer(const uint8* trailer, uint64 fileSize, size_t* blockLength);
    // Checks a whole block (header to payload end, no trailer) and lists its
    // entries. B_OK or B_BAD_DATA; reads only block[0, size).
    static status_t ParseBlock(const uint8* block, size_t size, std::vector<Entry>* entries);
    // Both steps over a whole file image held in memory (tests, fuzzing).
    static status_t ParseImage(const uint8* image, size_t size, std::vector<Entry>* entries, size_t* blockOffset);

private:
    const Entry* Find(type_code type, const char* name) const;
    const Entry* Find(type_code type, int32 id) const;
    void Unset();

    std::vector<uint8> fBlock;
    std::vector<Entry> fEntries;
    status_t fStatus;
};
