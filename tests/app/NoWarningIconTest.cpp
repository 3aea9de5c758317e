// An executable whose resources lack the warning icon: warning items get no
// icon, the other kinds still do.

#include <app/MessageItem.h>
#include <tests/app/TestApplication.h>

#include <kit/app/BMessage.h>

#include <gtest/gtest.h>

TEST(NoWarningIconTest, OnlyTheMissingIconIsMissing)
{
    SharedApplication();
    struct {
        uint32 what;
        bool icon;
    } const cases[] = {{'wrnM', false}, {'errM', true}, {'infM', true}};
    for (const auto& c : cases) {
        BMessage message(c.what);
        message.AddString("message", "text");
        MessageItem item(&message);
        EXPECT_EQ(item.Icon() != nullptr, c.icon) << std::hex << c.what;
    }
    EXPECT_EQ(MessageItem::WarningIcon, nullptr);
}
