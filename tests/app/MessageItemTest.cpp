// MessageItem: the lines built from a status message, the icons loaded from
// the executable's resources, the layout and the painting on real pixels.
//
// This binary carries the application's resource block, so the icons load.

#include <app/MessageItem.h>
#include <tests/app/TestApplication.h>

#include <kit/app/BMessage.h>
#include <kit/graphics/ColorMap.h>
#include <kit/interface/BBitmap.h>
#include <kit/interface/BFont.h>
#include <kit/interface/BView.h>
#include <tests/support/TempDir.h>

#include <cstring>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Copies the lines into strings, so the result stays valid after the item is gone. It also checks
// that the index one past the end gives null. That check is an EXPECT because gtest's ASSERT
// macros return without a value and can't be used in a function that returns one.
std::vector<std::string> Lines(const MessageItem& item)
{
    std::vector<std::string> lines;
    for (int32 i = 0; i < item.CountLines(); i++)
        lines.push_back(item.LineAt(i));
    EXPECT_EQ(item.LineAt(item.CountLines()), nullptr);
    return lines;
}

// gtest calls the static set-up once for each suite. The parameterised fixtures below inherit it,
// so SharedApplication runs again for each of them and has to accept repeated calls.
class MessageItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SharedApplication(); }
};

// Strings and numbers are gathered in two passes, strings first, each pass keeping the order in
// which the fields were added. Here "count" is added before "host" and "user" but ends up after
// them, and the number "line" gives no line of its own.
TEST_F(MessageItemTest, LinesFollowFieldOrderPerWalk)
{
    BMessage message('infM');
    message.AddInt32("line", 5);
    message.AddString("message", "x");
    message.AddInt32("count", 3);
    message.AddString("host", "h1");
    message.AddString("user", "u1");
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), (std::vector<std::string> {"x", "host: h1", "user: u1", "count: 3"}));
}

// The string pass leaves out only "message"; the number pass leaves out only "line", "col" and
// "length". A name on one list is therefore still shown when its field has the other type, and raw
// data appears in neither pass.
TEST_F(MessageItemTest, EachSkipListAppliesOnlyToItsOwnWalk)
{
    BMessage message('wrnM');
    message.AddString("message", "text");
    message.AddString("line", "a string named line");
    message.AddInt32("col", 1);
    message.AddInt32("length", 2);
    message.AddData("blob", B_RAW_TYPE, "raw", 3);
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), (std::vector<std::string> {"text", "line: a string named line"}));

    // A field name has one type: here "message" is a number, so there is no
    // report text, and the number walk shows it.
    BMessage numbered('wrnM');
    numbered.AddInt32("message", 7);
    MessageItem numberedItem(&numbered);
    EXPECT_EQ(Lines(numberedItem), (std::vector<std::string> {"[unknown error]", "message: 7"}));
}

// The limit counts the report text too: "first" plus field0 to field6 make eight. The remaining
// five strings are dropped, and the number is never reached because the strings have used up the
// room.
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

// The message has no fields at all, so these values come from the item itself and not from its
// content.
TEST_F(MessageItemTest, ItemsAreTopLevelAndExpanded)
{
    BMessage message('infM');
    MessageItem item(&message);
    EXPECT_EQ(item.OutlineLevel(), 0u);
    EXPECT_TRUE(item.IsExpanded());
}

// An item can be built from an empty message. The fallback takes the place of the report text, so
// the item still has one line to lay out and paint.
TEST_F(MessageItemTest, WithoutMessageTheFirstLineIsTheFallback)
{
    BMessage message('errM');
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), (std::vector<std::string> {"[unknown error]"}));
}

// An existing file is named by its leaf name, with the line number if there is one. A missing one
// is named by its full path and the number is left out, so both of its rows expect the same text.
TEST_F(MessageItemTest, RefsLineNamesTheFile)
{
    TempDir dir("vx-item-");
    std::string existing = dir.Write("a.txt", "text");
    // This path is never written. get_ref_for_path must still succeed for it, because the
    // directory exists and only the leaf is absent.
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
        // The number is added after the ref, yet it has to appear inside the file line and not as
        // a line of its own.
        if (c.withLine)
            message.AddInt32("line", 12);
        MessageItem item(&message);
        EXPECT_EQ(Lines(item), (std::vector<std::string> {"m", c.expected}));
    }
}

// One message built step by step: fields are added in the order listed.
struct Field {
    // The kind decides which of the members below are read. Rows fill the members by position, so
    // an Int32 row must give a text before its number, and a Data row must give a text and a
    // number before its type.
    enum Kind { String, Int32, Ref, Data } kind;
    const char* name;
    std::string text; // String: the value; Ref: the path; Data: the bytes
    int32 number = 0;
    // Read for Data fields only; the other kinds get their type from the Add call used.
    type_code type = B_RAW_TYPE;
};

// The name becomes part of the gtest test name, so it must be unique in the table and made of
// letters and digits. In the expected lines, "DIR" stands for the temporary directory, whose path
// is known only at run time.
struct LinesCase {
    const char* name;
    std::vector<Field> fields;
    std::vector<std::string> lines;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it a failure would print the parameter as raw bytes.
void PrintTo(const LinesCase& c, std::ostream* out)
{
    *out << c.name;
}

class MessageItemLinesTest : public MessageItemTest, public ::testing::WithParamInterface<LinesCase> {
protected:
    // Holds a.txt and b.txt, link.txt (a link to a.txt) and dangling (a
    // link to nothing); removed when the binary ends.
    static std::string Dir()
    {
        // The local statics make the directory and its files once, on the first call; later cases
        // reuse them. The cases must therefore only read the files and leave them as they are.
        static TempDir dir("vx-lines-");
        // The comma operator runs both writes first, so that a.txt exists before the link to it is
        // made, and the value is that of the two symlink calls alone. The link targets are
        // relative, so they resolve inside the directory and stay right wherever it is.
        static bool written = (dir.Write("a.txt", "a"), dir.Write("b.txt", "b"),
                               symlink("a.txt", dir.File("link.txt").c_str()) == 0 &&
                                   symlink("gone.txt", dir.File("dangling").c_str()) == 0);
        EXPECT_TRUE(written) << "the links were not made in " << dir.path();
        return dir.path();
    }
};

// Builds the message from the row, replaces the directory placeholder in the expected lines, and
// compares the whole list, so an extra, missing or misplaced line fails as well as a wrong text.
TEST_P(MessageItemLinesTest, Lines)
{
    const LinesCase& c = GetParam();
    BMessage message('infM');
    for (const Field& f : c.fields) {
        switch (f.kind) {
        // Each add is asserted, so a field the message refuses stops the case here and doesn't
        // show up later as a missing line.
        case Field::String: ASSERT_EQ(message.AddString(f.name, f.text.c_str()), B_OK); break;
        case Field::Int32: ASSERT_EQ(message.AddInt32(f.name, f.number), B_OK); break;
        case Field::Ref: {
            entry_ref ref;
            // The row's text starts with a slash, so it joins straight onto the directory:
            // "/a.txt" becomes the directory's path followed by "/a.txt".
            ASSERT_EQ(get_ref_for_path((Dir() + f.text).c_str(), &ref), B_OK);
            ASSERT_EQ(message.AddRef(f.name, &ref), B_OK);
            break;
        }
        case Field::Data:
            // The size comes from the string and not from a terminator, so values made of zero
            // bytes, such as the float row's four, are added in full.
            ASSERT_EQ(message.AddData(f.name, f.type, f.text.data(), ssize_t(f.text.size())), B_OK);
            break;
        }
    }
    std::vector<std::string> expected;
    // Takes a copy of each line because the replacement below changes it, while the parameter is
    // const and shared.
    for (std::string line : c.lines) {
        // Only the first "DIR" in a line is replaced, and the search is case-sensitive. A row
        // can't expect those three capitals as literal text.
        size_t at = line.find("DIR");
        if (at != std::string::npos)
            line.replace(at, 3, Dir());
        expected.push_back(line);
    }
    MessageItem item(&message);
    EXPECT_EQ(Lines(item), expected);
}

// The limits count bytes, and the ellipsis takes three of them. One long line keeps 8189 + 3 =
// 8192. With "a" filling 8192, 8192 of the item's 16384 remain, so "b: " gets 3 + 8186 + 3.
// Nothing is left after that, but "d: " still gets its least share, 3 + 58 + 3 = 64. In the cut
// case the text has room for 8189 bytes; the first three-byte character after 8188 would end at
// 8191, so it is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageItemLinesTest,
    ::testing::Values(
        LinesCase {
            "NumbersInDecimal",
            {{Field::String, "message", "m"}, {Field::Int32, "minus", "", -42}, {Field::Int32, "big", "", 2147483647}},
            {"m", "minus: -42", "big: 2147483647"}},
        LinesCase {
            "EmptyStringsAreShown", {{Field::String, "message", ""}, {Field::String, "empty", ""}}, {"", "empty: "}},
        // The number walk skips line, col and length; the string walk shows them.
        LinesCase {"NumbersSkipLineColAndLength",
                   {{Field::String, "message", "m"},
                    {Field::Int32, "line", "", 1},
                    {Field::Int32, "col", "", 2},
                    {Field::Int32, "length", "", 3},
                    {Field::Int32, "Line", "", 4},
                    {Field::Int32, "columns", "", 5}},
                   {"m", "Line: 4", "columns: 5"}},
        LinesCase {"StringsNamedColAndLengthAreShown",
                   {{Field::String, "message", "m"},
                    {Field::String, "col", "c"},
                    {Field::String, "length", "l"},
                    {Field::String, "Message", "capital"}},
                   {"m", "col: c", "length: l", "Message: capital"}},
        LinesCase {"OnlyStringsAndInt32sAreShown",
                   {{Field::String, "message", "m"},
                    {Field::Data, "i64", std::string(8, '\1'), 0, B_INT64_TYPE},
                    {Field::Data, "flag", std::string(1, '\1'), 0, B_BOOL_TYPE},
                    {Field::Data, "f", std::string(4, '\0'), 0, B_FLOAT_TYPE},
                    {Field::Data, "raw", "bytes", 0, B_RAW_TYPE},
                    {Field::Ref, "other", "/a.txt"}},
                   {"m"}},
        LinesCase {"FirstValueOfAField",
                   {{Field::String, "message", "m"},
                    {Field::String, "message", "second text"},
                    {Field::String, "multi", "one"},
                    {Field::String, "multi", "two"},
                    {Field::Int32, "n", "", 1},
                    {Field::Int32, "n", "", 2}},
                   {"m", "multi: one", "n: 1"}},
        // The file line comes second, whatever the order of the fields.
        LinesCase {"FileLineBeforeTheFields",
                   {{Field::Int32, "count", "", 3},
                    {Field::String, "host", "h"},
                    {Field::Int32, "line", "", 7},
                    {Field::Ref, "refs", "/a.txt"},
                    {Field::String, "message", "m"}},
                   {"m", "File 'a.txt', Line 7", "host: h", "count: 3"}},
        LinesCase {"OnlyTheFirstRef",
                   {{Field::String, "message", "m"}, {Field::Ref, "refs", "/gone.txt"}, {Field::Ref, "refs", "/b.txt"}},
                   {"m", "Missing File 'DIR/gone.txt'"}},
        // The entry is the link itself, not what it points at.
        LinesCase {"LinkIsNamedAsItself",
                   {{Field::String, "message", "m"}, {Field::Ref, "refs", "/link.txt"}, {Field::Int32, "line", "", 3}},
                   {"m", "File 'link.txt', Line 3"}},
        LinesCase {"DanglingLinkIsThere",
                   {{Field::String, "message", "m"}, {Field::Ref, "refs", "/dangling"}},
                   {"m", "File 'dangling'"}},
        // Only a 32-bit "line" gives the file line its number.
        LinesCase {"StringLineIsNoLineNumber",
                   {{Field::String, "message", "m"}, {Field::Ref, "refs", "/a.txt"}, {Field::String, "line", "7"}},
                   {"m", "File 'a.txt'", "line: 7"}},
        LinesCase {"MissingFileIgnoresTheLine",
                   {{Field::String, "message", "m"}, {Field::Ref, "refs", "/gone.txt"}, {Field::Int32, "line", "", 9}},
                   {"m", "Missing File 'DIR/gone.txt'"}},
        // Eight lines in all, counted across both walks.
        LinesCase {"EightAcrossTheWalks",
                   {{Field::String, "message", "m"},
                    {Field::Ref, "refs", "/b.txt"},
                    {Field::String, "s1", "1"},
                    {Field::String, "s2", "2"},
                    {Field::String, "s3", "3"},
                    {Field::String, "s4", "4"},
                    {Field::Int32, "n1", "", 1},
                    {Field::Int32, "n2", "", 2},
                    {Field::Int32, "n3", "", 3}},
                   {"m", "File 'b.txt'", "s1: 1", "s2: 2", "s3: 3", "s4: 4", "n1: 1", "n2: 2"}},
        LinesCase {"StringsFillAllEight",
                   {{Field::Int32, "n", "", 1},
                    {Field::String, "message", "m"},
                    {Field::String, "s1", "1"},
                    {Field::String, "s2", "2"},
                    {Field::String, "s3", "3"},
                    {Field::String, "s4", "4"},
                    {Field::String, "s5", "5"},
                    {Field::String, "s6", "6"},
                    {Field::String, "s7", "7"},
                    {Field::String, "s8", "8"}},
                   {"m", "s1: 1", "s2: 2", "s3: 3", "s4: 4", "s5: 5", "s6: 6", "s7: 7"}},
        // Lines are composed in full up to their limits (8,192 bytes a line,
        // 16,384 an item, each line 64 at least), cut before a character
        // with an ellipsis beyond.
        LinesCase {"ALineOverItsLimitEndsInAnEllipsis",
                   {{Field::String, "message", std::string(1024 * 1024, 'm')}},
                   {std::string(8189, 'm') + "\xe2\x80\xa6"}},
        LinesCase {"TheLinesTogetherStayInTheItemsBudget",
                   {{Field::String, "message", std::string(8192, 'a')},
                    {Field::String, "b", std::string(10000, 'b')},
                    {Field::String, "c", "x"},
                    {Field::String, "d", std::string(100, 'd')}},
                   {std::string(8192, 'a'), "b: " + std::string(8186, 'b') + "\xe2\x80\xa6", "c: x",
                    "d: " + std::string(58, 'd') + "\xe2\x80\xa6"}},
        LinesCase {"ACutFallsBeforeACharacter",
                   {{Field::String, "message", std::string(8188, 'x') + "\xe2\x82\xac\xe2\x82\xac"}},
                   {std::string(8188, 'x') + "\xe2\x80\xa6"}},
        LinesCase {"LongTextsAreWhole",
                   {{Field::String, "message", std::string(5000, 'm')},
                    {Field::String, "long", std::string(3000, 'v')},
                    {Field::Int32, "least", "", -2147483647 - 1}},
                   {std::string(5000, 'm'), "long: " + std::string(3000, 'v'), "least: -2147483648"}},
        LinesCase {"NoMessageButFields",
                   {{Field::Int32, "code", "", 5}, {Field::String, "user", "u"}},
                   {"[unknown error]", "user: u", "code: 5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The static icon pointers are compared by identity: an item doesn't hold an icon of its own but
// points at the shared one for its message code, or at none for a code that is not one of the
// three.
TEST_F(MessageItemTest, IconByKind)
{
    BMessage first('infM');
    MessageItem loader(&first); // the first item loads the icons
    ASSERT_NE(MessageItem::InfoIcon, nullptr);
    ASSERT_NE(MessageItem::WarningIcon, nullptr);
    ASSERT_NE(MessageItem::ErrorIcon, nullptr);
    EXPECT_NE(MessageItem::InfoIcon, MessageItem::WarningIcon);
    EXPECT_NE(MessageItem::WarningIcon, MessageItem::ErrorIcon);
    // The table copies the icon pointers as it is built, so it must come after the first item has
    // loaded them; built earlier, it could hold nulls.
    struct {
        uint32 what;
        BBitmap* icon;
    } const cases[] = {
        {'infM', MessageItem::InfoIcon},
        {'wrnM', MessageItem::WarningIcon},
        {'errM', MessageItem::ErrorIcon},
        {'othr', nullptr},
    };
    for (const auto& c : cases) {
        BMessage message(c.what);
        MessageItem item(&message);
        EXPECT_EQ(item.Icon(), c.icon);
    }
    // 16 rows of 16 pixels at one byte each give 256 bytes. The pixel test below relies on this
    // when it steps through the bits 16 bytes to a row.
    EXPECT_EQ(MessageItem::InfoIcon->BitsLength(), 256);
    EXPECT_EQ(MessageItem::InfoIcon->ColorSpace(), B_CMAP8);

    // Loading again changes nothing: the icons are shared for good.
    BBitmap* info = MessageItem::InfoIcon;
    // Items keep plain pointers to these bitmaps, so a second load that replaced them would leave
    // existing items with an icon different from the shared one.
    MessageItem::LoadIcons();
    EXPECT_EQ(MessageItem::InfoIcon, info);
}

// Fonts whose heights the layout tests set.
class FontScope {
public:
    // The members are set in the order they are declared: the old pointers are saved and the fonts
    // copied before the globals are redirected. From then on the globals point into this object,
    // so it must outlive everything that measures or draws with them. The tests declare it before
    // the item for that reason.
    FontScope(float plainAscent, float plainDescent, float boldAscent, float boldDescent)
        : fSavedPlain(be_plain_font), fSavedBold(be_bold_font), fPlain(*be_plain_font), fBold(*be_bold_font)
    {
        // Only the reported heights change; the copy keeps the family, style and size of the
        // original. The layout numbers then don't depend on the fonts installed on the machine.
        fPlain.SetHeightOverride(font_height {plainAscent, plainDescent, 0});
        fBold.SetHeightOverride(font_height {boldAscent, boldDescent, 0});
        be_plain_font = &fPlain;
        be_bold_font = &fBold;
    }
    // Restoring in the destructor also covers a test that leaves early through an ASSERT.
    // Otherwise the globals would point at destroyed fonts in the tests that follow.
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

// One input and the layout it must give. The line count includes the report text, so a row with 1
// adds no further field.
struct LayoutCase {
    const char* name;
    uint32 what; // 'infM' has an icon, 'othr' none
    int lines;
    struct {
        float plainAscent, plainDescent, boldAscent, boldDescent;
    } fonts;
    struct {
        float firstLineHeight, firstBaseline, textIndent, lineSpacing, height;
    } layout;
};

void PrintTo(const LayoutCase& layout, std::ostream* out)
{
    *out << layout.name;
}

class MessageItemLayoutTest : public MessageItemTest, public ::testing::WithParamInterface<LayoutCase> { };

// Update is given no view, so the layout must be computed from fonts and icon alone, without
// anything to draw on.
TEST_P(MessageItemLayoutTest, Update)
{
    const LayoutCase& c = GetParam();
    FontScope fonts(c.fonts.plainAscent, c.fonts.plainDescent, c.fonts.boldAscent, c.fonts.boldDescent);
    BMessage message(c.what);
    message.AddString("message", "first");
    for (int i = 1; i < c.lines; i++)
        message.AddString(("extra" + std::to_string(i)).c_str(), "more");
    MessageItem item(&message);
    item.Update(nullptr, be_plain_font);
    EXPECT_FLOAT_EQ(item.FirstLineHeight(), c.layout.firstLineHeight);
    EXPECT_FLOAT_EQ(item.FirstBaseline(), c.layout.firstBaseline);
    EXPECT_FLOAT_EQ(item.TextIndent(), c.layout.textIndent);
    EXPECT_FLOAT_EQ(item.LineSpacing(), c.layout.lineSpacing);
    EXPECT_FLOAT_EQ(item.Height(), c.layout.height);
}

// The font the list passes in is not what the item measures with: the
// layout comes from the system's plain and bold fonts alone.
TEST_P(MessageItemLayoutTest, UpdateIgnoresTheFontItIsGiven)
{
    const LayoutCase& c = GetParam();
    FontScope fonts(c.fonts.plainAscent, c.fonts.plainDescent, c.fonts.boldAscent, c.fonts.boldDescent);
    // Made after the scope has replaced the plain font, so it differs from that font in its
    // heights only.
    BFont given(*be_plain_font);
    // These heights are far from those in the rows. Were they used, 40 + 12 alone would already
    // exceed the expected line spacing of 15, and the checks below would fail.
    given.SetHeightOverride(font_height {40, 12, 5});
    BMessage message(c.what);
    message.AddString("message", "first");
    for (int i = 1; i < c.lines; i++)
        message.AddString(("extra" + std::to_string(i)).c_str(), "more");
    MessageItem item(&message);
    item.Update(nullptr, &given);
    EXPECT_FLOAT_EQ(item.FirstLineHeight(), c.layout.firstLineHeight);
    EXPECT_FLOAT_EQ(item.FirstBaseline(), c.layout.firstBaseline);
    EXPECT_FLOAT_EQ(item.TextIndent(), c.layout.textIndent);
    EXPECT_FLOAT_EQ(item.LineSpacing(), c.layout.lineSpacing);
    EXPECT_FLOAT_EQ(item.Height(), c.layout.height);
}

// One row a case: .fonts {plain ascent, descent, bold ascent, descent}, and the
// .layout they give {first line height, first baseline, text indent, line spacing, height}.
const LayoutCase kLayoutCases[] = {
    {.name = "OneLineNoIcon", .what = 'othr', .lines = 1, .fonts = {9, 2, 10, 3}, .layout = {13, 13, 4, 15, 17}},
    {.name = "OneLineIcon", .what = 'infM', .lines = 1, .fonts = {9, 2, 10, 3}, .layout = {15, 14, 23, 15, 19}},
    {.name = "ThreeLinesNoIcon", .what = 'othr', .lines = 3, .fonts = {9, 2, 10, 3}, .layout = {13, 13, 4, 15, 47}},
    {.name = "BoldTallerThanIcon", .what = 'infM', .lines = 1, .fonts = {9, 2, 14, 4}, .layout = {18, 18, 23, 15, 22}},
};

// Both layout tests run on each row. The heights add up as first line height, plus one spacing for
// each further line, plus 4: three lines give 13 + 2 * 15 + 4 = 47. The spacing is plain ascent
// and descent plus 4, 9 + 2 + 4 = 15. With an icon the first line is at least 15 high, so a bold
// font of 10 + 3 gets 15 while one of 14 + 4 gets 18.
INSTANTIATE_TEST_SUITE_P(Cases, MessageItemLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An off-screen canvas with one view covering it.
class Canvas {
public:
    // BRect includes its right and bottom edges, so a canvas 200 wide runs from 0 to 199. The view
    // is attached to the bitmap before anything is painted, since a view draws only when it has
    // somewhere to draw. The high colour is left white, so a caller must set its own before
    // drawing text.
    Canvas(float width, float height)
        : fBitmap(BRect(0, 0, width - 1, height - 1), B_RGB32, true),
          fView(new BView(BRect(0, 0, width - 1, height - 1), "canvas", 0, B_WILL_DRAW))
    {
        fBitmap.AddChild(fView);
        fView->SetViewColor(rgb_color {255, 255, 255, 255});
        fView->SetHighColor(rgb_color {255, 255, 255, 255});
        fView->FillRect(fView->Bounds());
    }
    BView* View() { return fView; }
    // B_RGB32 stores its bytes as blue, green, red, alpha, hence the reversed indices. Rows are
    // stepped by BytesPerRow because they may be padded. There is no bounds check: the position
    // must lie on the canvas. The stored alpha is not read and 255 is returned in its place.
    rgb_color Pixel(int x, int y) const
    {
        const uint8* p = static_cast<const uint8*>(fBitmap.Bits()) + y * fBitmap.BytesPerRow() + x * 4;
        return rgb_color {p[2], p[1], p[0], 255};
    }
    // Dark pixels (text) within the rectangle.
    int CountDark(int left, int top, int right, int bottom) const
    {
        // All four edges are included, and each dark pixel adds one through the bool. Dark means
        // the three channels sum to less than 384: the selection grey, 3 * 221 = 663, and white,
        // 765, don't count.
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
    BView* fView; // owned by the bitmap
};

// Leaves alpha out, because the canvas reports 255 for every pixel while some of the colours
// compared with it carry 0.
bool Same(rgb_color a, rgb_color b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Checks the painting in three ways: the icon pixel by pixel, the indents by looking for dark
// pixels beside and after them, and the bold font by comparing with two reference renderings.
TEST_F(MessageItemTest, DrawItemPaintsIconBoldFirstLineAndIndentedLines)
{
    BMessage message('infM');
    message.AddString("message", "MMMM");
    message.AddString("host", "MMMM");
    MessageItem item(&message);
    ASSERT_NE(item.Icon(), nullptr);
    // The positions used for drawing come from Update, so it has to run before DrawItem and before
    // the height is read for the frame.
    item.Update(nullptr, be_plain_font);

    Canvas canvas(200, 60);
    BRect frame(0, 0, 199, item.Height());
    canvas.View()->SetViewColor(rgb_color {255, 255, 255, 255});
    item.DrawItem(canvas.View(), frame, true);

    // The icon's pixels at (3, 3), transparent ones leaving the background.
    const uint8* bits = static_cast<const uint8*>(item.Icon()->Bits());
    int opaque = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            uint8 index = bits[y * 16 + x];
            // The transparent index is not a colour to look up: there the white background must
            // still show. Other indices go through the system colour table.
            rgb_color expected =
                index == B_TRANSPARENT_MAGIC_CMAP8 ? rgb_color {255, 255, 255, 255} : system_colors()[index];
            opaque += index != B_TRANSPARENT_MAGIC_CMAP8;
            // An ASSERT, so that a misplaced icon stops at its first wrong pixel and doesn't
            // report up to 256 of them.
            ASSERT_TRUE(Same(canvas.Pixel(3 + x, 3 + y), expected)) << x << "," << y;
        }
    // Guards the loop above: an icon that was entirely transparent would match the background
    // everywhere and prove nothing.
    EXPECT_GT(opaque, 100);

    // The first line starts at indent + 4, the second at indent + 12.
    int indent = static_cast<int>(item.TextIndent());
    int firstBaseline = static_cast<int>(item.FirstBaseline());
    int secondBaseline = firstBaseline + static_cast<int>(item.LineSpacing());
    // The pairs of checks fix each line's left edge: no text in the gap before it, some text from
    // there on. One check alone would also pass for a line that was missing or started too early.
    EXPECT_EQ(canvas.CountDark(indent, 0, indent + 3, firstBaseline), 0);
    EXPECT_GT(canvas.CountDark(indent + 4, 0, 199, firstBaseline), 0);
    // Starts four rows below the first baseline, so that pixels of the first line aren't taken for
    // the second.
    EXPECT_EQ(canvas.CountDark(indent, firstBaseline + 4, indent + 11, secondBaseline), 0);
    EXPECT_GT(canvas.CountDark(indent + 12, firstBaseline + 4, 199, secondBaseline), 0);

    // The item's own first line is painted in the bold font: its band is
    // exactly the bold rendering of that line, and not the plain one.
    auto firstLineIn = [&](const BFont* font) {
        auto reference = std::make_unique<Canvas>(200, 60);
        // The reference uses the same colour, drawing mode and position as the item, so that the
        // font is the only thing that can differ.
        reference->View()->SetFont(font);
        reference->View()->SetHighColor(rgb_color {0, 0, 0, 255});
        reference->View()->SetDrawingMode(B_OP_OVER);
        reference->View()->DrawString(item.LineAt(0), BPoint(indent + 4, item.FirstBaseline()));
        return reference;
    };
    std::unique_ptr<Canvas> bold = firstLineIn(be_bold_font);
    std::unique_ptr<Canvas> plain = firstLineIn(be_plain_font);
    int boldDifferences = 0, plainDifferences = 0;
    // The region starts at the text indent and ends two rows below the first baseline. That keeps
    // the icon and the second line out, neither of which the references contain.
    for (int y = 0; y <= firstBaseline + 2; y++)
        for (int x = indent; x < 200; x++) {
            boldDifferences += !Same(canvas.Pixel(x, y), bold->Pixel(x, y));
            plainDifferences += !Same(canvas.Pixel(x, y), plain->Pixel(x, y));
        }
    EXPECT_EQ(boldDifferences, 0);
    // Shows that the comparison can tell the fonts apart. If bold and plain rendered alike, the
    // zero above would say nothing about which one was used.
    EXPECT_GT(plainDifferences, 0);
}

// Probes single pixels on both sides of the band's edge. The bottom row is part of the band,
// because the frame's bottom equals the item's height and rectangle edges are inclusive.
TEST_F(MessageItemTest, SelectedItemHasGreyBandFromTheTextIndentAndRestoresViewColour)
{
    BMessage message('wrnM');
    message.AddString("message", "selected");
    MessageItem item(&message);
    item.Update(nullptr, be_plain_font);
    item.Select();

    Canvas canvas(200, 40);
    rgb_color background {255, 255, 255, 255};
    canvas.View()->SetViewColor(background);
    BRect frame(0, 0, 199, item.Height());
    item.DrawItem(canvas.View(), frame, true);

    rgb_color grey {221, 221, 221, 0};
    int indent = static_cast<int>(item.TextIndent());
    int bottom = static_cast<int>(item.Height());
    EXPECT_TRUE(Same(canvas.Pixel(indent, bottom), grey));
    EXPECT_TRUE(Same(canvas.Pixel(199, 0), grey));
    EXPECT_TRUE(Same(canvas.Pixel(indent - 1, bottom), background)); // the icon column keeps the background
    EXPECT_TRUE(Same(canvas.Pixel(0, 0), background));
    // The band must not leave its grey behind as the view colour, since other items are painted on
    // the same view.
    EXPECT_TRUE(Same(canvas.View()->ViewColor(), background));
}

// Painting, checked against a reference painted with the same kit calls at
// the positions the layout gives, written out as numbers: every pixel of the
// canvas must match, so a line, band or icon one pixel off is caught however
// its glyphs look. The frame sits at (5, 7) so that its corner counts too.
struct PaintCase {
    // Positions in a row are canvas coordinates with the frame's corner already added, so they can
    // be used directly. The lines are plain pointers and the row doesn't own them, which suits
    // string literals.
    const char* name;
    uint32 what; // 'othr': no icon
    std::vector<const char*> lines;
    float plainAscent, plainDescent, boldAscent, boldDescent;
    bool selected, complete;
    float height;                // the item's height
    float firstX, firstBaseline; // where line 0 starts (frame at 5, 7)
    float restX;                 // where lines 1 ... start
    // Holds one entry for each line after the first: line i uses entry i - 1, so a row with three
    // lines needs two.
    std::vector<float> restBaselines;
    float bandLeft;        // the selection band's left edge
    bool disabled = false; // painted like an enabled item all the same
};

void PrintTo(const PaintCase& c, std::ostream* out)
{
    *out << c.name;
}

class MessageItemPaintTest : public MessageItemTest, public ::testing::WithParamInterface<PaintCase> { };

// Paints the item and a hand-made reference onto canvases prepared alike, then compares them,
// including the area outside the frame, where the item must change nothing.
TEST_P(MessageItemPaintTest, PaintsEveryPixelWhereTheLayoutSays)
{
    const PaintCase& c = GetParam();
    FontScope fonts(c.plainAscent, c.plainDescent, c.boldAscent, c.boldDescent);
    BMessage message(c.what);
    message.AddString("message", c.lines[0]);
    for (size_t i = 1; i < c.lines.size(); i++) {
        std::string name = "f";
        name += std::to_string(i);
        // Passes only the part after "fN: ", four characters, because the item puts the field name
        // and colon in front itself. A row must therefore name its fields f1, f2 and so on in
        // order, and the index must stay a single digit.
        message.AddString(name.c_str(), c.lines[i] + std::strlen("fN: "));
    }
    MessageItem item(&message);
    // These checks come before any painting, so a wrongly composed row fails with its text and not
    // as a count of differing pixels.
    ASSERT_EQ(item.CountLines(), int32(c.lines.size()));
    for (size_t i = 0; i < c.lines.size(); i++)
        ASSERT_STREQ(item.LineAt(int32(i)), c.lines[i]);
    item.Update(nullptr, be_plain_font);
    ASSERT_FLOAT_EQ(item.Height(), c.height);
    if (c.selected)
        item.Select();
    // The reference has no branch for this flag, so a disabled item has to match the same pixels
    // as an enabled one.
    if (c.disabled)
        item.SetEnabled(false);

    // Differs from the view colour, so that clearing too much or too little of the frame shows up.
    // With white on white neither would be seen.
    const rgb_color paper {200, 230, 250, 255}; // the canvas outside the frame
    const rgb_color white {255, 255, 255, 255}; // the view colour
    // Leaves the view with an odd text colour and copy mode on purpose: an item that relied on the
    // view's state and didn't set its own would paint differently from the reference.
    auto prepare = [&](Canvas& canvas) {
        canvas.View()->SetHighColor(paper);
        canvas.View()->FillRect(canvas.View()->Bounds());
        canvas.View()->SetViewColor(white);
        canvas.View()->SetHighColor(rgb_color {10, 20, 30, 255});
        canvas.View()->SetDrawingMode(B_OP_COPY);
    };
    BRect frame(5, 7, 205, 7 + c.height);

    Canvas painted(220, 80);
    prepare(painted);
    item.DrawItem(painted.View(), frame, c.complete);

    Canvas reference(220, 80);
    prepare(reference);
    BView* v = reference.View();
    // Order matters: the background covers the whole frame, the band covers part of it, and icon
    // and text go on top. When the row is not complete the background stays as it was, so the icon
    // column keeps the paper colour even beside a selection band.
    if (c.complete) {
        v->SetHighColor(white);
        v->FillRect(frame);
    }
    if (c.selected) {
        v->SetHighColor(rgb_color {221, 221, 221, 255});
        v->FillRect(BRect(c.bandLeft, frame.top, frame.right, frame.bottom));
    }
    // In this mode the icon's transparent pixels and the area around the glyphs leave the band or
    // background visible; copy mode would paint over them.
    v->SetDrawingMode(B_OP_OVER);
    // The icon sits 3 pixels right of and below the frame's corner: 5 + 3 = 8 and 7 + 3 = 10.
    if (item.Icon() != nullptr)
        v->DrawBitmap(item.Icon(), BPoint(8, 10));
    v->SetHighColor(rgb_color {0, 0, 0, 255});
    v->SetFont(be_bold_font);
    v->DrawString(c.lines[0], BPoint(c.firstX, c.firstBaseline));
    v->SetFont(be_plain_font);
    for (size_t i = 1; i < c.lines.size(); i++)
        v->DrawString(c.lines[i], BPoint(c.restX, c.restBaselines[i - 1]));

    int differences = 0;
    std::string first;
    // The counter is stepped only for a pixel that differs, and its old value is 0 only once, so
    // the position kept is the first in row order, topmost and then leftmost.
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 220; x++)
            if (!Same(painted.Pixel(x, y), reference.Pixel(x, y)) && differences++ == 0)
                first = std::to_string(x) + "," + std::to_string(y);
    EXPECT_EQ(differences, 0) << "first at " << first;

    // What the item leaves set on the view: black (alpha 0 as given), the
    // plain font, 'over' mode, and the view colour it found.
    rgb_color high = painted.View()->HighColor();
    // Unlike the pixel comparison, this one includes alpha, so it tells the item's own black from
    // the opaque black used for the reference.
    EXPECT_EQ(high, (rgb_color {0, 0, 0, 0}));
    EXPECT_EQ(painted.View()->DrawingMode(), B_OP_OVER);
    BFont font;
    painted.View()->GetFont(&font);
    EXPECT_TRUE(font == *be_plain_font);
    EXPECT_EQ(painted.View()->ViewColor(), white);
}

// A line wider than the frame is drawn up to the frame's right edge and
// ends in an ellipsis there; it is not drawn in full past it.
TEST_F(MessageItemTest, ALineWiderThanTheFrameEndsInAnEllipsisAtItsEdge)
{
    // The UTF-8 form, three bytes long; the checks at the end of each line compare that many
    // bytes.
    const std::string ellipsis = "\xe2\x80\xa6";
    BMessage message('infM');
    // Such a text is already cut to the byte limit when the lines are composed, and the result is
    // still far wider than the frame. The second line stays under that limit, so only the drawing
    // shortens it.
    message.AddString("message", ("Report " + std::string(1024 * 1024, 'w')).c_str());
    message.AddString("detail", ("more " + std::string(300, 'v')).c_str());
    MessageItem item(&message);
    item.Update(nullptr, be_plain_font);

    const rgb_color white {255, 255, 255, 255};
    Canvas painted(220, 60);
    painted.View()->SetViewColor(white);
    BRect frame(0, 0, 199, item.Height());
    item.DrawItem(painted.View(), frame, true);

    // The reference: the beginnings that fit, each with the ellipsis.
    float firstLeft = item.TextIndent() + 4;
    // The frame's right edge is inclusive, so the room is right + 1 minus the start. With a text
    // indent of 23 the first line starts at 27 and has 200 - 27 = 173 pixels; the other starts at
    // 35 and has 165.
    float restLeft = item.TextIndent() + 12;
    std::string first = be_bold_font->Truncated(item.LineAt(0), frame.right + 1 - firstLeft);
    std::string rest = be_plain_font->Truncated(item.LineAt(1), frame.right + 1 - restLeft);
    ASSERT_EQ(first.substr(first.size() - ellipsis.size()), ellipsis);
    ASSERT_EQ(rest.substr(rest.size() - ellipsis.size()), ellipsis);
    // Nine characters must survive, including two of the repeated letters, so a reference cut down
    // to little more than an ellipsis can't pass.
    EXPECT_EQ(first.compare(0, 9, "Report ww"), 0) << first;
    EXPECT_LE(be_bold_font->StringWidth(first.c_str()), frame.right + 1 - firstLeft);
    // The lower bound to go with the upper one above: the shortened line may fall short of the
    // room by less than two letters' width, so it isn't cut much too early either.
    EXPECT_GT(be_bold_font->StringWidth(first.c_str()),
              frame.right + 1 - firstLeft - 2 * be_bold_font->StringWidth("w"));

    Canvas reference(220, 60);
    BView* v = reference.View();
    v->SetViewColor(white);
    v->SetHighColor(white);
    v->FillRect(frame);
    v->SetDrawingMode(B_OP_OVER);
    v->DrawBitmap(item.Icon(), BPoint(3, 3));
    v->SetHighColor(rgb_color {0, 0, 0, 255});
    v->SetFont(be_bold_font);
    v->DrawString(first.c_str(), BPoint(firstLeft, item.FirstBaseline()));
    v->SetFont(be_plain_font);
    v->DrawString(rest.c_str(), BPoint(restLeft, item.FirstBaseline() + item.LineSpacing()));
    int differences = 0;
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 220; x++)
            differences += !Same(painted.Pixel(x, y), reference.Pixel(x, y));
    EXPECT_EQ(differences, 0);
    // Nothing past the frame's right edge.
    EXPECT_EQ(painted.CountDark(200, 0, 219, 59), 0);
}

// The numbers follow from the layout and the frame's corner at (5, 7). For the tall bold row with
// an icon, the indent is 23: text starts at 5 + 23 + 4 = 32 and, for the second line, at 5 + 23 +
// 12 = 40. The baselines are 7 + 18 = 25 and 25 + 15 = 40, and the height is 18 + 15 + 4 = 37.
// Without an icon the indent is 4, giving 13, 21 and a band from 9. Rows that aren't selected give
// 0 for the band's edge, which is then not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageItemPaintTest,
    ::testing::Values(
        PaintCase {"OneLineNoIcon", 'othr', {"Report text"}, 9, 2, 10, 3, false, true, 17, 13, 20, 0, {}, 0},
        // Line 1 at top + 28 and line 2 at top + 43, both at left + 16.
        PaintCase {"ThreeLinesNoIconSelected",
                   'othr',
                   {"Report", "f1: second", "f2: third"},
                   9,
                   2,
                   10,
                   3,
                   true,
                   true,
                   47,
                   13,
                   20,
                   21,
                   {35, 50},
                   9},
        PaintCase {"ThreeLinesDisabledSelected",
                   'othr',
                   {"Report", "f1: second", "f2: third"},
                   9,
                   2,
                   10,
                   3,
                   true,
                   true,
                   47,
                   13,
                   20,
                   21,
                   {35, 50},
                   9,
                   true},
        PaintCase {"IconSelectedNotComplete", 'infM', {"With icon"}, 9, 2, 10, 3, true, false, 19, 32, 21, 0, {}, 28},
        // The bold font is taller than the icon: the first band is 18 high.
        PaintCase {"IconTallBoldTwoLines",
                   'wrnM',
                   {"Warning", "f1: detail"},
                   9,
                   2,
                   14,
                   4,
                   false,
                   true,
                   37,
                   32,
                   25,
                   40,
                   {40},
                   0},
        // 10 + 4 < 15: the baseline sits half a pixel below 14; plain
        // lines 10 + 3 + 4 = 17 apart.
        PaintCase {"IconHalfPixelBaseline",
                   'errM',
                   {"Error", "f1: a", "f2: b"},
                   10,
                   3,
                   10,
                   4,
                   true,
                   true,
                   53,
                   32,
                   21.5f,
                   40,
                   {38.5f, 55.5f},
                   28}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
