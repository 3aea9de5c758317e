// MessageItem: the lines built from a status message, the icons loaded from
// the executable's resources, the layout and the painting on real pixels.
//
// This binary carries the application's resource block, so the icons load.

#include "MessageItem.h"
#include "TestApplication.h"

#include <BBitmap.h>
#include <BFont.h>
#include <BMessage.h>
#include <BView.h>
#include <ColorMap.h>
#include <TempDir.h>

#include <memory>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> Lines(const MessageItem& item)
{
    std::vector<std::string> lines;
    for (int32 i = 0; i < item.CountLines(); i++)
        lines.push_back(item.LineAt(i));
    EXPECT_EQ(item.LineAt(item.CountLines()), nullptr);
    return lines;
}

class MessageItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SharedApplication(); }
};

TEST_F(MessageItemTest, LinesFollowFieldOrderPerWalk)
{
    BMessage message('infM');
    message.AddInt32("line", 5);
    message.AddString("message", "x");
    message.AddInt32("count", 3);
    message.AddString("host", "h1");
    message.AddString("user", "u1");
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), (std::vector<std::string>{"x", "host: h1", "user: u1", "count: 3"}));
}

TEST_F(MessageItemTest, EachSkipListAppliesOnlyToItsOwnWalk)
{
    BMessage message('wrnM');
    message.AddString("message", "text");
    message.AddString("line", "a string named line");
    message.AddInt32("col", 1);
    message.AddInt32("length", 2);
    message.AddData("blob", B_RAW_TYPE, "raw", 3);
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), (std::vector<std::string>{"text", "line: a string named line"}));

    // A field name has one type: here "message" is a number, so there is no
    // report text, and the number walk shows it.
    BMessage numbered('wrnM');
    numbered.AddInt32("message", 7);
    MessageItem numberedItem(&numbered);
    EXPECT_EQ(Lines(numberedItem), (std::vector<std::string>{"[unknown error]", "message: 7"}));
}

TEST_F(MessageItemTest, AtMostEightLines)
{
    BMessage message('infM');
    message.AddString("message", "first");
    for (int i = 0; i < 12; i++)
        message.AddString(("field" + std::to_string(i)).c_str(), "v");
    message.AddInt32("number", 1);
    MessageItem item(&message);
    std::vector<std::string> lines = Lines(item);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[7], "field6: v");
}

TEST_F(MessageItemTest, WithoutMessageTheFirstLineIsTheFallback)
{
    BMessage message('errM');
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), (std::vector<std::string>{"[unknown error]"}));
}

TEST_F(MessageItemTest, RefsLineNamesTheFile)
{
    TempDir dir("vx-item-");
    std::string existing = dir.Write("a.txt", "text");
    std::string missing = dir.File("gone.txt");
    entry_ref present, absent;
    ASSERT_EQ(get_ref_for_path(existing.c_str(), &present), B_OK);
    ASSERT_EQ(get_ref_for_path(missing.c_str(), &absent), B_OK);

    struct {
        entry_ref* ref;
        bool withLine;
        std::string expected;
    } const cases[] = {
        {&present, true, "File 'a.txt', Line 12"},
        {&present, false, "File 'a.txt'"},
        {&absent, true, "Missing File '" + missing + "'"},
        {&absent, false, "Missing File '" + missing + "'"},
    };
    for (const auto& c : cases) {
        BMessage message('infM');
        message.AddString("message", "m");
        message.AddRef("refs", c.ref);
        if (c.withLine)
            message.AddInt32("line", 12);
        MessageItem item(&message);
        EXPECT_EQ(Lines(item), (std::vector<std::string>{"m", c.expected}));
    }
}

TEST_F(MessageItemTest, IconByKind)
{
    BMessage first('infM');
    MessageItem loader(&first);   // the first item loads the icons
    ASSERT_NE(MessageItem::InfoIcon, nullptr);
    ASSERT_NE(MessageItem::WarningIcon, nullptr);
    ASSERT_NE(MessageItem::ErrorIcon, nullptr);
    EXPECT_NE(MessageItem::InfoIcon, MessageItem::WarningIcon);
    EXPECT_NE(MessageItem::WarningIcon, MessageItem::ErrorIcon);
    struct {
        uint32 what;
        BBitmap* icon;
    } const cases[] = {
        {'infM', MessageItem::InfoIcon}, {'wrnM', MessageItem::WarningIcon}, {'errM', MessageItem::ErrorIcon},
        {'othr', nullptr},
    };
    for (const auto& c : cases) {
        BMessage message(c.what);
        MessageItem item(&message);
        EXPECT_EQ(item.Icon(), c.icon);
    }
    EXPECT_EQ(MessageItem::InfoIcon->BitsLength(), 256);
    EXPECT_EQ(MessageItem::InfoIcon->ColorSpace(), B_CMAP8);

    // Loading again changes nothing: the icons are shared for good.
    BBitmap* info = MessageItem::InfoIcon;
    MessageItem::LoadIcons();
    EXPECT_EQ(MessageItem::InfoIcon, info);
}

// Fonts whose heights the layout tests set.
class FontScope {
public:
    FontScope(float plainAscent, float plainDescent, float boldAscent, float boldDescent)
        : fSavedPlain(be_plain_font), fSavedBold(be_bold_font), fPlain(*be_plain_font), fBold(*be_bold_font)
    {
        fPlain.SetHeightOverride(font_height{plainAscent, plainDescent, 0});
        fBold.SetHeightOverride(font_height{boldAscent, boldDescent, 0});
        be_plain_font = &fPlain;
        be_bold_font = &fBold;
    }
    ~FontScope()
    {
        be_plain_font = fSavedPlain;
        be_bold_font = fSavedBold;
    }

private:
    const BFont* fSavedPlain;
    const BFont* fSavedBold;
    BFont fPlain;
    BFont fBold;
};

struct LayoutCase {
    const char* name;
    uint32 what;   // 'infM' has an icon, 'othr' none
    int lines;
    float plainAscent, plainDescent, boldAscent, boldDescent;
    float firstLineHeight, firstBaseline, textIndent, lineSpacing, height;
};

void PrintTo(const LayoutCase& layout, std::ostream* out)
{
    *out << layout.name;
}

class MessageItemLayoutTest : public MessageItemTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MessageItemLayoutTest, Update)
{
    const LayoutCase& c = GetParam();
    FontScope fonts(c.plainAscent, c.plainDescent, c.boldAscent, c.boldDescent);
    BMessage message(c.what);
    message.AddString("message", "first");
    for (int i = 1; i < c.lines; i++)
        message.AddString(("extra" + std::to_string(i)).c_str(), "more");
    MessageItem item(&message);
    item.Update(nullptr, be_plain_font);
    EXPECT_FLOAT_EQ(item.FirstLineHeight(), c.firstLineHeight);
    EXPECT_FLOAT_EQ(item.FirstBaseline(), c.firstBaseline);
    EXPECT_FLOAT_EQ(item.TextIndent(), c.textIndent);
    EXPECT_FLOAT_EQ(item.LineSpacing(), c.lineSpacing);
    EXPECT_FLOAT_EQ(item.Height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageItemLayoutTest,
    ::testing::Values(LayoutCase{"OneLineNoIcon", 'othr', 1, 9, 2, 10, 3, 13, 13, 4, 15, 17},
                      LayoutCase{"OneLineIcon", 'infM', 1, 9, 2, 10, 3, 15, 14, 23, 15, 19},
                      LayoutCase{"ThreeLinesNoIcon", 'othr', 3, 9, 2, 10, 3, 13, 13, 4, 15, 47},
                      LayoutCase{"BoldTallerThanIcon", 'infM', 1, 9, 2, 14, 4, 18, 18, 23, 15, 22}),
    [](const auto& info) { return std::string(info.param.name); });

// An off-screen canvas with one view covering it.
class Canvas {
public:
    Canvas(float width, float height)
        : fBitmap(BRect(0, 0, width - 1, height - 1), B_RGB32, true),
          fView(new BView(BRect(0, 0, width - 1, height - 1), "canvas", 0, B_WILL_DRAW))
    {
        fBitmap.AddChild(fView);
        fView->SetViewColor(rgb_color{255, 255, 255, 255});
        fView->SetHighColor(rgb_color{255, 255, 255, 255});
        fView->FillRect(fView->Bounds());
    }
    BView* View() { return fView; }
    rgb_color Pixel(int x, int y) const
    {
        const uint8* p = static_cast<const uint8*>(fBitmap.Bits()) + y * fBitmap.BytesPerRow() + x * 4;
        return rgb_color{p[2], p[1], p[0], 255};
    }
    // Dark pixels (text) within the rectangle.
    int CountDark(int left, int top, int right, int bottom) const
    {
        int count = 0;
        for (int y = top; y <= bottom; y++)
            for (int x = left; x <= right; x++) {
                rgb_color c = Pixel(x, y);
                count += (c.red + c.green + c.blue) < 3 * 128;
            }
        return count;
    }

private:
    BBitmap fBitmap;
    BView* fView;   // owned by the bitmap
};

bool Same(rgb_color a, rgb_color b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

TEST_F(MessageItemTest, DrawItemPaintsIconBoldFirstLineAndIndentedLines)
{
    BMessage message('infM');
    message.AddString("message", "MMMM");
    message.AddString("host", "MMMM");
    MessageItem item(&message);
    ASSERT_NE(item.Icon(), nullptr);
    item.Update(nullptr, be_plain_font);

    Canvas canvas(200, 60);
    BRect frame(0, 0, 199, item.Height());
    canvas.View()->SetViewColor(rgb_color{255, 255, 255, 255});
    item.DrawItem(canvas.View(), frame, true);

    // The icon's pixels at (3, 3), transparent ones leaving the background.
    const uint8* bits = static_cast<const uint8*>(item.Icon()->Bits());
    int opaque = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            uint8 index = bits[y * 16 + x];
            rgb_color expected = index == B_TRANSPARENT_MAGIC_CMAP8 ? rgb_color{255, 255, 255, 255}
                                                                    : system_colors()[index];
            opaque += index != B_TRANSPARENT_MAGIC_CMAP8;
            ASSERT_TRUE(Same(canvas.Pixel(3 + x, 3 + y), expected)) << x << "," << y;
        }
    EXPECT_GT(opaque, 100);

    // The first line starts at indent + 4, the second at indent + 12.
    int indent = static_cast<int>(item.TextIndent());
    int firstBaseline = static_cast<int>(item.FirstBaseline());
    int secondBaseline = firstBaseline + static_cast<int>(item.LineSpacing());
    EXPECT_EQ(canvas.CountDark(indent, 0, indent + 3, firstBaseline), 0);
    EXPECT_GT(canvas.CountDark(indent + 4, 0, 199, firstBaseline), 0);
    EXPECT_EQ(canvas.CountDark(indent, firstBaseline + 4, indent + 11, secondBaseline), 0);
    EXPECT_GT(canvas.CountDark(indent + 12, firstBaseline + 4, 199, secondBaseline), 0);

    // The same text is heavier in the first line (bold) than in the second (plain).
    int boldInk = canvas.CountDark(indent + 4, 0, 199, firstBaseline + 2);
    Canvas plain(200, 60);
    plain.View()->SetFont(be_plain_font);
    plain.View()->SetHighColor(rgb_color{0, 0, 0, 255});
    plain.View()->SetDrawingMode(B_OP_OVER);
    plain.View()->DrawString("MMMM", BPoint(indent + 4, firstBaseline));
    EXPECT_GT(boldInk, plain.CountDark(indent + 4, 0, 199, firstBaseline + 2));
}

TEST_F(MessageItemTest, SelectedItemHasGreyBandFromTheTextIndentAndRestoresViewColour)
{
    BMessage message('wrnM');
    message.AddString("message", "selected");
    MessageItem item(&message);
    item.Update(nullptr, be_plain_font);
    item.Select();

    Canvas canvas(200, 40);
    rgb_color background{255, 255, 255, 255};
    canvas.View()->SetViewColor(background);
    BRect frame(0, 0, 199, item.Height());
    item.DrawItem(canvas.View(), frame, true);

    rgb_color grey{221, 221, 221, 0};
    int indent = static_cast<int>(item.TextIndent());
    int bottom = static_cast<int>(item.Height());
    EXPECT_TRUE(Same(canvas.Pixel(indent, bottom), grey));
    EXPECT_TRUE(Same(canvas.Pixel(199, 0), grey));
    EXPECT_TRUE(Same(canvas.Pixel(indent - 1, bottom), background));   // the icon column keeps the background
    EXPECT_TRUE(Same(canvas.Pixel(0, 0), background));
    EXPECT_TRUE(Same(canvas.View()->ViewColor(), background));
}

}  // namespace
