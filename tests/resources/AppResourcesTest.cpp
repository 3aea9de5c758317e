// The resources that the build attached to the vexamund executable.
#include <kit/app/BMessage.h>
#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads a little-endian value byte by byte, so neither the host's byte order nor the alignment of
// p matters. The bytes 01 00 00 00 give 1. The caller must have four bytes at p.
uint32 U32(const uint8* p)
{
    return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) | (uint32(p[3]) << 24);
}

// Opens the built executable and its resource block afresh for each test. The ASSERTs in SetUp
// keep a test body from running when either step fails.
class AppResources : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fFile.SetTo(VX_VEXAMUND, B_READ_ONLY), B_OK) << VX_VEXAMUND;
        ASSERT_EQ(fResources.SetTo(&fFile), B_OK) << "no resource block in " VX_VEXAMUND;
    }

    // The resource with this type, id and name (the same one by either key).
    std::string Resource(type_code type, int32 id, const char* name)
    {
        // Both lookups must return the same pointer, which proves that name and id lead to one
        // resource. When the name is not found, the test is marked failed and an empty string
        // comes back, so callers can go on comparing.
        size_t byName = 0, byId = 0;
        const void* a = fResources.FindResource(type, name, &byName);
        const void* b = fResources.FindResource(type, id, &byId);
        EXPECT_NE(a, nullptr) << name;
        EXPECT_EQ(a, b) << name << " has another id";
        return a ? std::string(static_cast<const char*>(a), byName) : std::string();
    }

    // Declared before fResources, so it is destroyed after the object that was set to it.
    BFile fFile;
    BResources fResources;
};

TEST_F(AppResources, CarriesEveryResourceOfTheApplication)
{
    // The stored text includes its terminating NUL: 30 characters and one zero make 31. The
    // explicit length is needed because a std::string built from a plain literal stops at the
    // first NUL.
    EXPECT_EQ(Resource('MIMS', 1, "BEOS:APP_SIG"), std::string("application/x-vnd.qel.vexamund\0", 31));
    EXPECT_EQ(Resource('MIMS', 2, "BEOS:TYPE"), std::string("application/x-vnd.Be-elfexecutable\0", 35));
    EXPECT_EQ(Resource('APPF', 1, "BEOS:APP_FLAGS"), std::string(4, '\0'));

    std::string version = Resource('APPV', 1, "BEOS:APP_VERSION");
    // Five uint32 values take 20 bytes, the short text fills bytes 20 to 83 and the long text
    // bytes 84 to 339, which gives 340. The size is asserted first because the reads below use
    // fixed offsets.
    ASSERT_EQ(version.size(), 340u);
    const uint8* v = reinterpret_cast<const uint8*>(version.data());
    EXPECT_EQ(U32(v), 0u);      // major
    EXPECT_EQ(U32(v + 4), 1u);  // middle
    EXPECT_EQ(U32(v + 8), 0u);  // minor
    EXPECT_EQ(U32(v + 12), 2u); // variety: beta
    EXPECT_EQ(U32(v + 16), 1u); // internal: beta 1
    EXPECT_STREQ(version.c_str() + 20, "Beta 1");
    EXPECT_GT(std::strlen(version.c_str() + 84), 0u);

    std::string flat = Resource('MSGG', 1, "BEOS:FILE_TYPES");
    BMessage types;
    ASSERT_EQ(types.Unflatten(flat.data(), ssize_t(flat.size())), B_OK);
    const char* type = nullptr;
    ASSERT_EQ(types.FindString("types", &type), B_OK);
    EXPECT_STREQ(type, "application/x-vnd.qel.vexamund.account");

    struct Icon {
        type_code type;
        int32 id;
        const char* name;
        // One byte per pixel: 16 x 16 gives 256 and 32 x 32 gives 1024.
        size_t size;
    };
    const std::vector<Icon> icons = {
        {'MICN', 101, "BEOS:M:STD_ICON", 256},
        {'ICON', 101, "BEOS:L:STD_ICON", 1024},
        {'MICN', 1, "BEOS:M:application/x-vnd.qel.vexamund.account", 256},
        {'ICON', 1, "BEOS:L:application/x-vnd.qel.vexamund.account", 1024},
        {'MICN', 0, "BEOS:M:text/xml", 256},
        {'ICON', 0, "BEOS:L:text/xml", 1024},
        {'MICN', 601, "BEOS:M:error", 256},
        {'MICN', 602, "BEOS:M:warning", 256},
        {'MICN', 603, "BEOS:M:info", 256},
    };
    for (const Icon& icon : icons)
        EXPECT_EQ(Resource(icon.type, icon.id, icon.name).size(), icon.size) << icon.name;

    // The five looked up one by one above plus the nine icons make 14. A resource added to the
    // build without a check here fails this line.
    EXPECT_EQ(fResources.CountResources(), 5 + int32(icons.size()));
}

} // namespace
