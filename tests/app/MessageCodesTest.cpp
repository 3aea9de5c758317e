// The numbers other programs and the platform layer share with the
// utility: message codes (four characters, the first in the most
// significant byte), field type codes, and the drawing values the history
// items pass on.

#include <app/Account.h>
#include <app/Appl.h>
#include <app/MessageWindow.h>

#include <kit/app/AppDefs.h>
#include <kit/graphics/GraphicsDefs.h>
#include <kit/interface/BView.h>
#include <kit/support/SupportDefs.h>

#include <gtest/gtest.h>

namespace {

TEST(MessageCodesTest, CodesHaveTheirValues)
{
    struct {
        const char* name;
        uint32 code;
        uint32 value;
    } const cases[] = {
        {"Poll", kPollMessage, 0x506F6C6C},    {"infM", kInfoMessage, 0x696E664D},
        {"wrnM", kWarningMessage, 0x77726E4D}, {"errM", kErrorMessage, 0x6572724D},
        {"clrM", kClearMessage, 0x636C724D},   {"_QRQ", B_QUIT_REQUESTED, 0x5F515251},
        {"_RRC", B_REFS_RECEIVED, 0x5F525243}, {"DATA", B_SIMPLE_DATA, 0x44415441},
        {"CSTR", B_STRING_TYPE, 0x43535452},   {"LONG", B_INT32_TYPE, 0x4C4F4E47},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.value) << c.name;
        // Spelled out from the name, most significant byte first.
        uint32 spelled = 0;
        for (int i = 0; i < 4; i++)
            spelled = (spelled << 8) | uint8(c.name[i]);
        EXPECT_EQ(c.code, spelled) << c.name;
    }
}

TEST(MessageCodesTest, DrawingValuesHaveTheirNumbers)
{
    EXPECT_EQ(uint32(B_CMAP8), 4u);      // 8-bit colour-mapped bitmaps
    EXPECT_EQ(uint32(B_OP_OVER), 1u);    // 'over': only the source's own pixels paint
    EXPECT_EQ(B_FONT_ALL, 0xFFu);        // every font property
    EXPECT_EQ(B_MIME_TYPE_LENGTH, 240u); // a file type's buffer
    EXPECT_EQ(B_FILE_NAME_LENGTH, 256u); // a leaf name's buffer
}

} // namespace
