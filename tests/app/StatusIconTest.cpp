// The three status icons hold, pixel for pixel, the 'MICN' resources of
// the executable named "BEOS:M:error", "BEOS:M:warning" and "BEOS:M:info":
// 16x16 bitmaps of one colour-map byte a pixel.

#include <app/MessageItem.h>
#include <tests/app/TestApplication.h>

#include <kit/app/BMessage.h>
#include <kit/interface/BBitmap.h>
#include <kit/storage/BFile.h>
#include <kit/storage/BResources.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The bytes of this executable's 'MICN' resource `name`; empty when absent.
std::string OwnMiniIcon(const char* name)
{
    app_info info;
    if (be_app->GetAppInfo(&info) != B_OK)
        return "";
    BFile file(&info.ref, B_READ_ONLY);
    BResources resources;
    if (resources.SetTo(&file, false) != B_OK)
        return "";
    size_t size = 0;
    const void* bits = resources.FindResource('MICN', name, &size);
    return bits ? std::string(static_cast<const char*>(bits), size) : "";
}

TEST(StatusIconTest, EachIconHoldsThePixelsOfItsNamedResource)
{
    SharedApplication();
    BMessage first('infM');
    MessageItem loader(&first); // the first item loads the icons

    struct {
        const char* name;
        BBitmap* const* icon;
    } const cases[] = {
        {"BEOS:M:error", &MessageItem::ErrorIcon},
        {"BEOS:M:warning", &MessageItem::WarningIcon},
        {"BEOS:M:info", &MessageItem::InfoIcon},
    };
    for (const auto& c : cases) {
        const BBitmap* icon = *c.icon;
        ASSERT_NE(icon, nullptr) << c.name;
        std::string resource = OwnMiniIcon(c.name);
        ASSERT_EQ(resource.size(), 256u) << c.name;
        EXPECT_EQ(std::string(static_cast<const char*>(icon->Bits()), size_t(icon->BitsLength())), resource) << c.name;
        BRect bounds = icon->Bounds();
        EXPECT_EQ(bounds.left, 0) << c.name;
        EXPECT_EQ(bounds.top, 0) << c.name;
        EXPECT_EQ(bounds.right, 15) << c.name;
        EXPECT_EQ(bounds.bottom, 15) << c.name;
        EXPECT_EQ(icon->ColorSpace(), B_CMAP8) << c.name;
        EXPECT_EQ(uint32(icon->ColorSpace()), 4u) << c.name;
    }
}

} // namespace
