// An executable whose status icons come in other forms (IconForms.rdef):
// the info icon under an id of its own still loads, by its name; an icon
// of 240 or 272 bytes is not used.

#include <app/MessageItem.h>
#include <tests/app/TestApplication.h>

#include <kit/app/BMessage.h>
#include <kit/interface/BBitmap.h>

#include <gtest/gtest.h>

TEST(IconFormsTest, IconsAreFoundByNameAndOnly256ByteOnesAreUsed)
{
    SharedApplication();
    struct {
        uint32 what;
        bool icon;
    } const cases[] = {{'infM', true}, {'errM', false}, {'wrnM', false}};
    for (const auto& c : cases) {
        BMessage message(c.what);
        message.AddString("message", "text");
        MessageItem item(&message);
        EXPECT_EQ(item.Icon() != nullptr, c.icon) << std::hex << c.what;
    }
    ASSERT_NE(MessageItem::InfoIcon, nullptr);
    EXPECT_EQ(MessageItem::InfoIcon->BitsLength(), 256);
    EXPECT_EQ(MessageItem::ErrorIcon, nullptr);
    EXPECT_EQ(MessageItem::WarningIcon, nullptr);
}
