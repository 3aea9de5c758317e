// BResources against files with no block, good blocks and damaged blocks.
#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>
#include <tests/support/TempDir.h>
#include <tools/rescomp/BlockWriter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Byte positions in the test image: the prefix, then the block.
constexpr size_t kPrefix = 37;
constexpr size_t kTable = kPrefix + BResources::kHeaderSize;

// The tests pick these items by index, so order and fields matter. Items 1 and 2 share the type
// 'MICN', so changing one id or name turns them into duplicates. Item 3 has four data bytes, which
// the damage cases claim to be 3 or 5. The explicit length 19 keeps the NUL after the 18
// characters of the signature.
std::vector<ResourceItem> SampleItems()
{
    return {
        {'MIMS', 1, "BEOS:APP_SIG", std::string("application/x-test\0", 19), 0, 0},
        {'MICN', 601, "BEOS:M:error", std::string(256, '\x07'), 16, 16},
        {'MICN', 602, "BEOS:M:warning", std::string(), 0, 0}, // empty data
        {'APPF', 1, "BEOS:APP_FLAGS", std::string("\x01\x02\x03\x04", 4), 0, 0},
    };
}

// An "executable" (kPrefix bytes of something else) with a block appended.
std::string SampleImage()
{
    std::string block;
    // EXPECT, because the ASSERT macros return void and cannot be used in a function that returns
    // a string.
    EXPECT_EQ(BlockWriter::Build(SampleItems(), &block), B_OK);
    std::string prefix(kPrefix, '\0');
    // Offsets stored in the block count from the block's own start, so reading them from the start
    // of the file lands 37 bytes off. The odd prefix also leaves the block's 32-bit words
    // unaligned.
    for (size_t i = 0; i < kPrefix; i++)
        prefix[i] = char(0x7f + i);
    return prefix + block;
}

// Overwrites four bytes in place, lowest byte first on any host: 601 (0x259) becomes 59 02 00 00.
// The string must already reach at + 4, since indexing does not grow it.
void PutU32(std::string* s, size_t at, uint32 value)
{
    for (int i = 0; i < 4; i++)
        (*s)[at + i] = char((value >> (8 * i)) & 0xff);
}

uint32 GetU32(const std::string& s, size_t at)
{
    uint32 v = 0;
    // Goes from the highest byte down, undoing PutU32. The uint8 cast matters where char is
    // signed: a byte 0xff would otherwise widen to 0xffffffff and set the bits of all the other
    // bytes.
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | uint8(s[at + i]);
    return v;
}

// Rewrites the trailer's block length.
void SetBlockLength(std::string* image, uint64 length)
{
    // The length is 64 bits wide, low word first, and the trailer magic after it stays untouched.
    // A length of 2^32 + n is stored as n, then 1.
    size_t at = image->size() - BResources::kTrailerSize;
    PutU32(image, at, uint32(length));
    PutU32(image, at + 4, uint32(length >> 32));
}

// Parses from an exactly sized heap copy, so that a read past the end is
// caught by the address sanitizer.
status_t ParseCopy(const std::string& image, std::vector<BResources::Entry>* entries)
{
    // The copy is freed on return, so callers work only with the offsets and sizes in the entries.
    std::unique_ptr<uint8[]> copy(new uint8[image.size() + 1]); // +1: never null
    std::memcpy(copy.get(), image.data(), image.size());
    size_t offset = 0;
    return BResources::ParseImage(copy.get(), image.size(), entries, &offset);
}

status_t SetToFile(const TempDir& dir, const std::string& content, BResources* resources)
{
    // The BFile is gone when this returns, while callers go on to query `resources`; lookups
    // therefore have to work without the file.
    BFile file(dir.Write("image", content).c_str(), B_READ_ONLY);
    return resources->SetTo(&file);
}

TEST(ResourceReader, ReadsEveryResourceOfAGoodBlock)
{
    TempDir dir;
    BResources resources;
    ASSERT_EQ(SetToFile(dir, SampleImage(), &resources), B_OK);
    ASSERT_EQ(resources.CountResources(), 4);

    const std::vector<ResourceItem> items = SampleItems();
    for (int32 i = 0; i < 4; i++) {
        type_code type = 0;
        int32 id = 0;
        const char* name = nullptr;
        // No sample item has 99 bytes, so a call that succeeds without setting the size is
        // noticed.
        size_t size = 99;
        ASSERT_TRUE(resources.GetResourceInfo(i, &type, &id, &name, &size));
        EXPECT_EQ(type, items[i].type);
        EXPECT_EQ(id, items[i].id);
        EXPECT_STREQ(name, items[i].name.c_str());
        EXPECT_EQ(size, items[i].data.size());

        size_t byName = 99, byId = 98;
        // Lookup by name and by id must lead to the same bytes in memory, not merely to equal
        // ones.
        const void* a = resources.FindResource(type, name, &byName);
        const void* b = resources.FindResource(type, id, &byId);
        // This holds for the empty item 2 as well: a resource without data still gives a non-null
        // pointer, which keeps it apart from "not found".
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        EXPECT_EQ(byName, items[i].data.size());
        EXPECT_EQ(byId, items[i].data.size());
        EXPECT_EQ(std::memcmp(a, items[i].data.data(), byName), 0);
    }
    // Index 4 is one past the last item. Null output pointers are passed along with the bad index.
    EXPECT_FALSE(resources.GetResourceInfo(4, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(resources.GetResourceInfo(-1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(resources.HasResource('MICN', "BEOS:M:warning"));
    EXPECT_FALSE(resources.HasResource('MICN', "BEOS:M:info"));
    EXPECT_FALSE(resources.HasResource('ICON', "BEOS:M:error")); // type counts
    EXPECT_FALSE(resources.HasResource('MICN', "BEOS:M:erro"));  // whole names only
    EXPECT_FALSE(resources.HasResource('MICN', 603));
    // nullptr does not convert to an integer id, so this picks the lookup by name; a null name
    // finds nothing.
    EXPECT_EQ(resources.FindResource('MICN', nullptr, nullptr), nullptr);
}

TEST(ResourceReader, RefusesBadArgumentsAndUnopenedFiles)
{
    TempDir dir;
    BResources resources;
    BFile file(dir.Write("image", SampleImage()).c_str(), B_READ_ONLY);
    // The file itself is good, so the refusal comes from the second argument alone.
    EXPECT_EQ(resources.SetTo(&file, true), B_NOT_SUPPORTED);
    EXPECT_EQ(resources.SetTo(nullptr), B_BAD_VALUE);
    BFile missing(dir.File("absent").c_str(), B_READ_ONLY);
    // Any error will do here; the exact code is left open.
    EXPECT_NE(resources.SetTo(&missing), B_OK);
    EXPECT_EQ(resources.CountResources(), 0);
    // A failed SetTo forgets what an earlier one found.
    ASSERT_EQ(resources.SetTo(&file), B_OK);
    EXPECT_EQ(resources.SetTo(nullptr), B_BAD_VALUE);
    EXPECT_EQ(resources.CountResources(), 0);
    EXPECT_EQ(resources.FindResource('MIMS', 1, nullptr), nullptr);
}

TEST(ResourceReader, FileWithoutABlockHasNone)
{
    const std::string withoutTrailer(4096, 'x');
    std::string almost = SampleImage();
    // Flipping one bit keeps the size and the rest of the trailer, so only the magic can make the
    // difference.
    almost.back() ^= 1; // last magic byte wrong
    for (const std::string& content :
         {std::string(), std::string(15, '\0'), std::string("VXRSBLK1"), withoutTrailer, almost}) {
        TempDir dir;
        BResources resources;
        // A file without a valid trailer magic counts as an ordinary file without resources, hence
        // B_ENTRY_NOT_FOUND and not the B_BAD_DATA that damaged blocks give. The size is printed
        // because the content may be empty or unprintable.
        EXPECT_EQ(SetToFile(dir, content, &resources), B_ENTRY_NOT_FOUND) << content.size();
        EXPECT_EQ(resources.CountResources(), 0);
        EXPECT_EQ(resources.FindResource('MIMS', 1, nullptr), nullptr);
    }
}

TEST(ResourceReader, EveryTruncationIsRejected)
{
    const std::string image = SampleImage();
    std::vector<BResources::Entry> entries;
    // Besides proving the image good, this fills `entries`, so the first failing parse below has
    // something to clear.
    ASSERT_EQ(ParseCopy(image, &entries), B_OK);
    const size_t blockLength = image.size() - kPrefix - BResources::kTrailerSize;
    for (size_t length = 0; length < image.size(); length++) {
        // The file cut short: the trailer is gone.
        EXPECT_NE(ParseCopy(image.substr(0, length), &entries), B_OK) << length;
        EXPECT_TRUE(entries.empty());
    }
    // The block's start is found by going back from the trailer, so it does not move: with cut =
    // 10 the trailer sits 10 bytes earlier and names 10 bytes less, which again gives kPrefix. The
    // reader thus sees a good header over missing bytes, until the cut eats the header too. The
    // last round names a length of 0.
    for (size_t cut = 1; cut <= blockLength; cut++) {
        // The block cut short under a trailer that names the shorter length.
        std::string damaged = image.substr(0, image.size() - BResources::kTrailerSize - cut) +
                              image.substr(image.size() - BResources::kTrailerSize);
        SetBlockLength(&damaged, blockLength - cut);
        EXPECT_EQ(ParseCopy(damaged, &entries), B_BAD_DATA) << cut;
    }
}

// One way to spoil a good image. `apply` has to change at least one byte, and `expected` is the
// answer both of the parser in memory and of SetTo on a file.
struct Damage {
    const char* what;
    std::function<void(std::string*)> apply;
    status_t expected;
};

TEST(ResourceReader, DamagedBlocksAreRejected)
{
    const std::string good = SampleImage();
    const size_t blockLength = good.size() - kPrefix - BResources::kTrailerSize;
    // Position in the image of one 32-bit field in the table of 24-byte entries. Field 1 is the
    // id, 2 and 3 are the name's offset and length, 4 and 5 the data's offset and size. entry(1,
    // 2) is kTable + 24 + 8.
    auto entry = [](int index, int field) { return kTable + index * 24 + field * 4; };
    auto swapNames = [&](std::string* s) { // two entries naming the same bytes
        // Offset and length are copied together, so entry 1 stays well formed by itself. Entries 0
        // and 1 differ in type, so this is no duplicate name within one type; what is wrong is the
        // shared bytes.
        PutU32(s, entry(1, 2), GetU32(*s, entry(0, 2)));
        PutU32(s, entry(1, 3), GetU32(*s, entry(0, 3)));
    };
    // Most cases spoil one value and keep the rest good. A length of 2^32 + blockLength has a
    // correct low word, so it catches a reader that drops the high one. blockLength + 1 starts the
    // block on the prefix's last byte. Sizes such as 0xffffffff make offset + size wrap in 32 bits
    // and look small.
    const std::vector<Damage> cases = {
        {"block longer than the file", [&](std::string* s) { SetBlockLength(s, s->size()); }, B_BAD_DATA},
        {"block shorter than a header", [&](std::string* s) { SetBlockLength(s, 15); }, B_BAD_DATA},
        {"block length past 32 bits", [&](std::string* s) { SetBlockLength(s, (uint64(1) << 32) + blockLength); },
         B_BAD_DATA},
        {"block length takes in the prefix", [&](std::string* s) { SetBlockLength(s, blockLength + 1); }, B_BAD_DATA},
        {"header magic", [&](std::string* s) { (*s)[kPrefix] = 'X'; }, B_BAD_DATA},
        {"format version", [&](std::string* s) { PutU32(s, kPrefix + 4, 2); }, B_BAD_DATA},
        {"reserved word", [&](std::string* s) { PutU32(s, kPrefix + 12, 1); }, B_BAD_DATA},
        {"count one more", [&](std::string* s) { PutU32(s, kPrefix + 8, 5); }, B_BAD_DATA},
        {"count one less", [&](std::string* s) { PutU32(s, kPrefix + 8, 3); }, B_BAD_DATA},
        {"count zero", [&](std::string* s) { PutU32(s, kPrefix + 8, 0); }, B_BAD_DATA},
        {"count huge", [&](std::string* s) { PutU32(s, kPrefix + 8, 0xffffffffu); }, B_BAD_DATA},
        {"name offset past the end", [&](std::string* s) { PutU32(s, entry(0, 2), 0x7fffffff); }, B_BAD_DATA},
        {"name offset into the table", [&](std::string* s) { PutU32(s, entry(0, 2), 16); }, B_BAD_DATA},
        {"name length past the end", [&](std::string* s) { PutU32(s, entry(3, 3), 0xfffffff0u); }, B_BAD_DATA},
        {"name length one short", [&](std::string* s) { PutU32(s, entry(0, 3), GetU32(*s, entry(0, 3)) - 1); },
         B_BAD_DATA},
        {"unterminated name",
         [&](std::string* s) {
             // The stored length leaves out the NUL, so offset + length is the position of the
             // terminator itself.
             size_t at = kPrefix + GetU32(*s, entry(0, 2)) + GetU32(*s, entry(0, 3));
             (*s)[at] = 'x';
         },
         B_BAD_DATA},
        {"NUL inside a name", [&](std::string* s) { (*s)[kPrefix + GetU32(*s, entry(0, 2)) + 2] = '\0'; }, B_BAD_DATA},
        {"data offset past the end", [&](std::string* s) { PutU32(s, entry(1, 4), uint32(blockLength + 1)); },
         B_BAD_DATA},
        {"data size past the end", [&](std::string* s) { PutU32(s, entry(3, 5), 5); }, B_BAD_DATA},
        {"data size wrapping around", [&](std::string* s) { PutU32(s, entry(1, 5), 0xffffffffu); }, B_BAD_DATA},
        {"data overlapping", [&](std::string* s) { PutU32(s, entry(3, 4), GetU32(*s, entry(1, 4))); }, B_BAD_DATA},
        {"names overlapping", swapNames, B_BAD_DATA},
        {"payload with a gap",
         [&](std::string* s) {
             PutU32(s, entry(3, 5), 3); // the last byte belongs to nobody
         },
         B_BAD_DATA},
        {"two resources with one type and id", [&](std::string* s) { PutU32(s, entry(2, 1), 601); }, B_BAD_DATA},
        {"trailer magic", [&](std::string* s) { (*s)[s->size() - 8] = 'v'; }, B_ENTRY_NOT_FOUND},
    };
    std::vector<BResources::Entry> entries;
    for (const Damage& damage : cases) {
        // A fresh copy each time, so that damages do not add up.
        std::string image = good;
        damage.apply(&image);
        // Guards against a case that writes the value already there and so tests nothing.
        ASSERT_NE(image, good) << damage.what;
        EXPECT_EQ(ParseCopy(image, &entries), damage.expected) << damage.what;
        TempDir dir;
        BResources resources;
        EXPECT_EQ(SetToFile(dir, image, &resources), damage.expected) << damage.what;
        EXPECT_EQ(resources.CountResources(), 0) << damage.what;
    }

    // A block over the 16 MiB cap is refused even where the file is larger.
    std::string big(BResources::kMaxBlockSize + 64, '\0');
    // Without the magic the answer would be B_ENTRY_NOT_FOUND, and the block length would not
    // matter.
    big.replace(big.size() - 8, 8, BResources::kTrailerMagic, 8);
    SetBlockLength(&big, BResources::kMaxBlockSize + 1);
    EXPECT_EQ(ParseCopy(big, &entries), B_BAD_DATA);
}

TEST(ResourceReader, DuplicateNamesOfOneTypeAreRejected)
{
    std::vector<ResourceItem> items = SampleItems();
    std::string block;
    // Both items are 'MICN' with the ids 601 and 602, so only the name clashes.
    items[2].name = items[1].name;
    EXPECT_EQ(BlockWriter::Build(items, &block), B_BAD_VALUE); // the writer refuses...

    // ...and a block whose names differ in one byte is fine until that byte
    // is made the same.
    items[2].name = "BEOS:M:errpr";
    ASSERT_EQ(BlockWriter::Build(items, &block), B_OK);
    std::vector<BResources::Entry> entries;
    ASSERT_EQ(ParseCopy(block, &entries), B_OK);
    // This block has no prefix, so stored offsets index the string directly. The inner expression
    // reads the name offset of entry 2, and 10 is the place of the 'p' in "BEOS:M:errpr"; an 'o'
    // there makes it equal to entry 1's name.
    block[GetU32(block, BResources::kHeaderSize + 2 * 24 + 8) + 10] = 'o';
    EXPECT_EQ(ParseCopy(block, &entries), B_BAD_DATA);
    items[2].name = items[1].name; // the same name under another type is fine
    items[2].type = 'ICON';
    ASSERT_EQ(BlockWriter::Build(items, &block), B_OK);
    EXPECT_EQ(ParseCopy(block, &entries), B_OK);
}

TEST(ResourceReader, FlippedBytesNeverEscapeTheBlock)
{
    // Every single-byte change is either rejected or leaves every range inside.
    const std::string good = SampleImage();
    std::vector<BResources::Entry> entries;
    // The prefix is left out because it is not part of the block; the trailer is included.
    for (size_t at = kPrefix; at < good.size(); at++) {
        // The masks flip the lowest bit, the highest bit and all eight. In the top byte of an
        // offset, 0x80 moves it by 2^31.
        for (uint8 mask : {uint8(0x01), uint8(0x80), uint8(0xff)}) {
            std::string image = good;
            image[at] = char(uint8(image[at]) ^ mask);
            if (ParseCopy(image, &entries) != B_OK)
                continue;
            const size_t length = image.size() - kPrefix - BResources::kTrailerSize;
            for (const BResources::Entry& e : entries) {
                // Names must end strictly before the block does, as the NUL at offset + length has
                // to fit too; data may end exactly at the end. Widening to size_t first keeps the
                // sum from wrapping: 0xfffffff0 + 0x20 would be 0x10 in 32 bits.
                EXPECT_LT(size_t(e.nameOffset) + e.nameLength, length) << at;
                EXPECT_LE(size_t(e.dataOffset) + e.dataSize, length) << at;
            }
        }
    }
}

} // namespace
