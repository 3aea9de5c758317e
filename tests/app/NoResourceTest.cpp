// An executable without a resource block: items get no icons, and their
// layout reserves no icon column.

#include <app/MessageItem.h>
#include <tests/app/TestApplication.h>

#include <kit/app/BMessage.h>
#include <kit/interface/BBitmap.h>
#include <kit/interface/BFont.h>

#include <gtest/gtest.h>

TEST(NoResourceTest, ItemsHaveNoIconAndNoIconColumn)
{
    SharedApplication();
    for (uint32 what : {uint32('infM'), uint32('wrnM'), uint32('errM')}) {
        BMessage message(what);
        message.AddString("message", "text");
        MessageItem item(&message);
        EXPECT_EQ(item.Icon(), nullptr);
        item.Update(nullptr, be_plain_font);
        EXPECT_FLOAT_EQ(item.TextIndent(), 4);
    }
    EXPECT_EQ(MessageItem::InfoIcon, nullptr);
    EXPECT_EQ(MessageItem::WarningIcon, nullptr);
    EXPECT_EQ(MessageItem::ErrorIcon, nullptr);
}
