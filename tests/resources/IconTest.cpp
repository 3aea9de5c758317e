// The icons of app/Vexamund.rdef: shapes that tell the status icons apart,
// and the committed PNG renders, which must show exactly those pixels.
#include <kit/graphics/GraphicsDefs.h>
#include <tests/support/PngReader.h>
#include <tests/support/TempDir.h>
#include <tools/rescomp/IconPng.h>
#include <tools/rescomp/ResourceDefinition.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Returns the first item that matches both type and name, or null when there is none; callers
// assert on that before they use the result.
const ResourceItem* FindItem(const ResourceDefinition& definition, type_code type, const std::string& name)
{
    for (const ResourceItem& item : definition.Items()) {
        if (item.type == type && item.name == name)
            return &item;
    }
    return nullptr;
}

// Parses the definition from the source tree, not the block in the executable, so these tests need
// no built program.
class Icons : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fDefinition.ParseFile(VX_SOURCE_DIR "/app/Vexamund.rdef"), B_OK) << fDefinition.Error();
    }
    ResourceDefinition fDefinition;
};

TEST_F(Icons, StatusIconsDifferInShape)
{
    const char* names[] = {"BEOS:M:error", "BEOS:M:warning", "BEOS:M:info"};
    std::vector<std::string> masks;
    for (const char* name : names) {
        const ResourceItem* icon = FindItem(fDefinition, 'MICN', name);
        ASSERT_NE(icon, nullptr) << name;
        ASSERT_EQ(icon->data.size(), 256u) << name;
        // The mask keeps only which pixels are drawn, so two icons with one outline in different
        // colours would get equal masks. The cast to uint8 matters where char is signed: the byte
        // 0xff would otherwise compare as -1 and not match the transparent index.
        std::string mask;
        for (char index : icon->data)
            mask += uint8(index) == B_TRANSPARENT_MAGIC_CMAP8 ? '.' : '#';
        int opaque = int(std::count(mask.begin(), mask.end(), '#'));
        // More than half of the 256 pixels must be drawn, and at least one must stay transparent,
        // since a full square has no outline to recognise.
        EXPECT_GT(opaque, 128) << name << " is too small to read";
        EXPECT_LT(opaque, 256) << name << " has no outline shape";
        masks.push_back(mask);
    }
    // Starting b at a + 1 compares each pair once: error with warning, error with info, warning
    // with info. The fixed bound of 256 holds because each icon's size was asserted above.
    for (size_t a = 0; a < masks.size(); a++) {
        for (size_t b = a + 1; b < masks.size(); b++) {
            int differing = 0;
            for (size_t i = 0; i < 256; i++)
                differing += masks[a][i] != masks[b][i];
            EXPECT_GE(differing, 40) << names[a] << " and " << names[b] << " share a shape";
        }
    }
}

TEST_F(Icons, CommittedRendersShowTheDefinedPixels)
{
    struct Render {
        const char* file;
        type_code type;
        const char* name;
        // PNG pixels per icon pixel along each side: a 16 pixel icon at scale 8 is 128 pixels wide
        // and high.
        int scale;
    };
    const std::vector<Render> renders = {
        {"docs/icons/error.png", 'MICN', "BEOS:M:error", 1},
        {"docs/icons/error@8x.png", 'MICN', "BEOS:M:error", 8},
        {"docs/icons/warning.png", 'MICN', "BEOS:M:warning", 1},
        {"docs/icons/warning@8x.png", 'MICN', "BEOS:M:warning", 8},
        {"docs/icons/info.png", 'MICN', "BEOS:M:info", 1},
        {"docs/icons/info@8x.png", 'MICN', "BEOS:M:info", 8},
        {"docs/icons/vexamund-16.png", 'MICN', "BEOS:M:STD_ICON", 1},
        {"docs/icons/vexamund-16@8x.png", 'MICN', "BEOS:M:STD_ICON", 8},
        {"docs/icons/vexamund-32.png", 'ICON', "BEOS:L:STD_ICON", 1},
        {"docs/icons/vexamund-32@8x.png", 'ICON', "BEOS:L:STD_ICON", 8},
        {"dist/icons/vexamund-16.png", 'MICN', "BEOS:M:STD_ICON", 1},
        {"dist/icons/vexamund-32.png", 'ICON', "BEOS:L:STD_ICON", 1},
        {"dist/icons/vexamund-account-16.png", 'MICN', "BEOS:M:application/x-vnd.qel.vexamund.account", 1},
        {"dist/icons/vexamund-account-32.png", 'ICON', "BEOS:L:application/x-vnd.qel.vexamund.account", 1},
    };
    for (const Render& render : renders) {
        const ResourceItem* icon = FindItem(fDefinition, render.type, render.name);
        ASSERT_NE(icon, nullptr) << render.name;
        PngImage image;
        std::string error;
        ASSERT_TRUE(ReadPng(std::string(VX_SOURCE_DIR "/") + render.file, &image, &error))
            << render.file << ": " << error;
        EXPECT_EQ(image.width, uint32_t(icon->iconWidth * render.scale)) << render.file;
        EXPECT_EQ(image.height, uint32_t(icon->iconHeight * render.scale)) << render.file;
        // Compared inside EXPECT_TRUE so that a mismatch prints the hint and not the pixels; a 32
        // pixel icon at scale 8 holds 256 x 256 x 4 = 262144 bytes.
        EXPECT_TRUE(image.Bytes() == IconPng::Render(icon->data, icon->iconWidth, icon->iconHeight, render.scale))
            << render.file << " is out of date: regenerate it with vexamund-rescomp --png-dir";
    }
}

TEST(IconPng, EncodesWhatItRenders)
{
    // Two pixels: colour-map white, then transparent; scaled 3x.
    std::string rgba = IconPng::Render(std::string("\x1f\xff", 2), 2, 1, 3);
    // Two pixels by one, scaled by 3, is 6 x 3 pixels of 4 bytes, 72 in all.
    ASSERT_EQ(rgba.size(), 6u * 3u * 4u);
    EXPECT_EQ(rgba.substr(0, 4), std::string("\xff\xff\xff\xff", 4));
    // The first icon pixel covers output pixels 0 to 2, which are bytes 0 to 11, so byte 12 begins
    // the transparent one. Its colour bytes are zero as well as its alpha.
    EXPECT_EQ(rgba.substr(12, 4), std::string("\0\0\0\0", 4));
    PngImage image;
    std::string error;
    // Decoding what was encoded must give back the same bytes, which covers the encoder apart from
    // the committed files.
    ASSERT_TRUE(DecodePng(IconPng::Encode(rgba, 6, 3), &image, &error)) << error;
    EXPECT_EQ(image.width, 6u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_TRUE(image.Bytes() == rgba);
    // 5 x 3 pixels would need 60 bytes and the buffer has 72, so the encoder returns nothing.
    EXPECT_TRUE(IconPng::Encode(rgba, 5, 3).empty()); // size mismatch
}

} // namespace
