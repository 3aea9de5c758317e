// vexamund-rescomp: definition → block → BResources, attaching to an
// executable, and definitions it must refuse.
#include <kit/app/BMessage.h>
#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>
#include <tests/support/Subprocess.h>
#include <tests/support/TempDir.h>
#include <tools/rescomp/ResourceDefinition.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One resource of each kind the tests read back: string, uint32, version, message and icon. It
// also covers escaped quotes, a repeated message field, negative numbers and a negative id. The
// legend lines give the pixel characters X and # their colour indexes, and inside the icon rows #
// is a pixel, not the start of a comment.
const char kDefinition[] = R"(# a comment
resource MIMS 1 "BEOS:APP_SIG" string "application/x-test \"quoted\""
resource APPF 1 "BEOS:APP_FLAGS" uint32 0x01020304
resource APPV 1 "BEOS:APP_VERSION" version 3 2 1 gamma 7 "Gamma 7" "Long text"
resource MSGG 1 "BEOS:FILE_TYPES" message 'abcd'
  string "types" "one/type"
  string "types" "two/type"
  int32 "count" -5
end
legend X 9    some grey
legend # 250  amber
resource MICN -3 "tiny" icon 3 2
  X.#
  ##X
end
)";

// Assembles a little-endian value from single bytes, so the checks do not depend on the host's
// byte order or on how the resource data is aligned.
uint32 U32(const uint8* p)
{
    return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) | (uint32(p[3]) << 24);
}

TEST(ResourceCompiler, DefinitionRoundTripsThroughTheReader)
{
    TempDir dir;
    std::string definition = dir.Write("test.rdef", kDefinition);
    std::string blockPath = dir.File("test.rsrc");
    // Runs the real tool, so its command line is covered along with the format. Its output goes to
    // a log that is printed only when the exit status is not 0.
    ASSERT_EQ(Subprocess::Run({VX_RESCOMP, definition, "-o", blockPath, "--png-dir", dir.File("png")}, dir.File("log")),
              0)
        << TempDir::Read(dir.File("log"));

    BFile file(blockPath.c_str(), B_READ_ONLY);
    BResources resources;
    ASSERT_EQ(resources.SetTo(&file), B_OK);
    // The comment and the two legend lines produce no resource of their own.
    EXPECT_EQ(resources.CountResources(), 5);

    size_t size = 0;
    const char* sig = static_cast<const char*>(resources.FindResource('MIMS', "BEOS:APP_SIG", &size));
    ASSERT_NE(sig, nullptr);
    // The backslashes are gone and the quotes remain: 27 characters plus the stored NUL make 28
    // bytes.
    EXPECT_EQ(std::string(sig, size), std::string("application/x-test \"quoted\"\0", 28));

    const uint8* flags = static_cast<const uint8*>(resources.FindResource('APPF', 1, &size));
    ASSERT_NE(flags, nullptr);
    ASSERT_EQ(size, 4u);
    // Four different bytes show the order: the value is stored as 04 03 02 01.
    EXPECT_EQ(U32(flags), 0x01020304u);

    const uint8* version = static_cast<const uint8*>(resources.FindResource('APPV', 1, &size));
    ASSERT_NE(version, nullptr);
    // Five uint32 values, then 64 bytes for the short text from offset 20 and 256 for the long one
    // from offset 84. The size is asserted before the fixed offsets are read.
    ASSERT_EQ(size, 340u);
    EXPECT_EQ(U32(version), 3u);
    EXPECT_EQ(U32(version + 4), 2u);
    EXPECT_EQ(U32(version + 8), 1u);
    EXPECT_EQ(U32(version + 12), 3u); // gamma
    EXPECT_EQ(U32(version + 16), 7u);
    EXPECT_STREQ(reinterpret_cast<const char*>(version + 20), "Gamma 7");
    EXPECT_STREQ(reinterpret_cast<const char*>(version + 84), "Long text");
    // The last byte of the long text's field, which must be zero padding.
    EXPECT_EQ(version[339], 0);

    const char* flat = static_cast<const char*>(resources.FindResource('MSGG', "BEOS:FILE_TYPES", &size));
    ASSERT_NE(flat, nullptr);
    BMessage message;
    ASSERT_EQ(message.Unflatten(flat, ssize_t(size)), B_OK);
    EXPECT_EQ(message.what, uint32('abcd'));
    const char* type = nullptr;
    // Index 1 asks for the second value, so a repeated field name must add to the list and not
    // replace the first entry.
    ASSERT_EQ(message.FindString("types", 1, &type), B_OK);
    EXPECT_STREQ(type, "two/type");
    int32 count = 0;
    ASSERT_EQ(message.FindInt32("count", &count), B_OK);
    EXPECT_EQ(count, -5);

    const char* icon = static_cast<const char*>(resources.FindResource('MICN', -3, &size));
    ASSERT_NE(icon, nullptr);
    // The rows are stored from top to bottom, one byte per pixel: "X.#" gives 09 ff fa and "##X"
    // gives fa fa 09. X is 9 and # is 250 (0xfa) from the legend, while the dot is transparent
    // (0xff) without a legend line.
    EXPECT_EQ(std::string(icon, size), std::string("\x09\xff\xfa\xfa\xfa\x09", 6));

    // Renders: 1x and 8x of the one icon.
    EXPECT_FALSE(TempDir::Read(dir.File("png/tiny.png")).empty());
    EXPECT_FALSE(TempDir::Read(dir.File("png/tiny@8x.png")).empty());
}

TEST(ResourceCompiler, AttachingReplacesAnEarlierBlock)
{
    TempDir dir;
    std::string blockPath = dir.File("a.rsrc");
    ASSERT_EQ(Subprocess::Run({VX_RESCOMP, dir.Write("a.rdef", kDefinition), "-o", blockPath}), 0);
    std::string other = dir.File("b.rsrc");
    ASSERT_EQ(Subprocess::Run({VX_RESCOMP, dir.Write("b.rdef", "resource MIMS 9 \"x\" string \"y\"\n"), "-o", other}),
              0);
    // Plain filler and not a real executable, so attaching must work without understanding the
    // program's format.
    const std::string program(1000, '\x42');
    std::string exe = dir.Write("program", program, 0755);

    ASSERT_EQ(Subprocess::Run({VX_RESCOMP, "--attach", blockPath, exe}), 0);
    // The first block has five resources and this one has one, so anything left of the first would
    // show in both the bytes and the count below.
    ASSERT_EQ(Subprocess::Run({VX_RESCOMP, "--attach", other, exe}), 0);
    std::string attached = TempDir::Read(exe);
    // The file must be the untouched program followed directly by the second block, with no
    // padding and no trace of the first.
    EXPECT_EQ(attached, program + TempDir::Read(other));

    BFile file(exe.c_str(), B_READ_ONLY);
    BResources resources;
    ASSERT_EQ(resources.SetTo(&file), B_OK);
    EXPECT_EQ(resources.CountResources(), 1);
    EXPECT_TRUE(resources.HasResource('MIMS', 9));

    // Something that is not a block is not attached.
    std::string junk = dir.Write("junk", "not a block");
    EXPECT_NE(Subprocess::Run({VX_RESCOMP, "--attach", junk, exe}), 0);
    // A refused attach must leave the executable as it was, including the block it already
    // carried.
    EXPECT_EQ(TempDir::Read(exe), attached);
}

TEST(ResourceCompiler, RefusesBadDefinitions)
{
    // Each text is a small definition with one mistake. Matching only part of the message pins the
    // reason, and in several cases the line number, without fixing the whole wording.
    struct Case {
        const char* text;
        const char* error; // part of the message
    };
    const std::vector<Case> cases = {
        {"resource MIC 1 \"n\" string \"x\"\n", "line 1: the type must"},
        {"\nresource MICN one \"n\" string \"x\"\n", "line 2: the id"},
        {"resource MICN 1 n string \"x\"\n", "expected: resource"},
        {"resource MICN 1 \"n\" string x\n", "string takes one text"},
        {"resource MICN 1 \"n\" string \"x\n", "unterminated text"},
        {"resource APPF 1 \"n\" uint32 -1\n", "uint32 takes"},
        {"resource APPV 1 \"n\" version 0 1 0 beat 1 \"s\" \"l\"\n", "unknown variety beat"},
        {"resource MSGG 1 \"n\" message 0\n  string \"a\" \"b\"\n", "without \"end\""},
        {"resource MSGG 1 \"n\" message 0\n  float \"a\" 1\nend\n", "line 2: bad message field"},
        {"resource MSGG 1 \"n\" message 0\n  string \"a\"\nend\n", "line 2: expected: string"},
        {"resource MICN 1 \"n\" icon 2 2\n  ..\n  .\nend\n", "line 3: an icon row must have exactly 2"},
        {"resource MICN 1 \"n\" icon 2 2\n  ..\n  .Z\nend\n", "line 3: pixel character 'Z'"},
        {"resource MICN 1 \"n\" icon 2 2\n  ..\n  ..\n", "followed by \"end\""},
        {"resource MICN 1 \"n\" icon 2 1\n  ...\nend\n", "exactly 2"},
        {"legend ZZ 3\n", "one pixel character"},
        {"legend Z 256\n", "0..255"},
        {"resource MICN 1 \"n\" bytes 00\n", "unknown kind bytes"},
        {"nonsense\n", "expected \"resource\""},
    };
    for (const Case& c : cases) {
        // A new object for each case, so neither an error nor an item can carry over from the one
        // before.
        ResourceDefinition definition;
        EXPECT_EQ(definition.Parse(c.text), B_BAD_DATA) << c.text;
        EXPECT_NE(definition.Error().find(c.error), std::string::npos) << c.text << " gave: " << definition.Error();
        // A failed parse must keep no items, so that a caller cannot go on with half a definition.
        EXPECT_TRUE(definition.Items().empty());
    }

    // The tool itself fails on them, and on repeated ids, leaving no block.
    TempDir dir;
    // In the second text each line is valid alone; the conflict is that both use type MIMS with id
    // 1, under different names.
    for (const char* text :
         {cases[0].text, "resource MIMS 1 \"a\" string \"x\"\nresource MIMS 1 \"b\" string \"y\"\n"}) {
        EXPECT_EQ(Subprocess::Run({VX_RESCOMP, dir.Write("bad.rdef", text), "-o", dir.File("out")}), 1);
        // Both runs name the same output file, so a block written by either would be seen here.
        EXPECT_TRUE(TempDir::Read(dir.File("out")).empty());
    }
}

} // namespace
