// Drawing into an off-screen B_RGB32 bitmap: exact pixels for fills and
// colour-mapped bitmaps, anti-aliased text from the real system fonts.
#include <kit/graphics/ColorMap.h>
#include <kit/interface/BBitmap.h>
#include <kit/interface/BFont.h>
#include <kit/interface/BView.h>
#include <kit/interface/FontEngine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A 40 × 30 canvas with one view at (5, 5)-(34, 24).
class Canvas : public ::testing::Test {
protected:
    // The third argument makes the bitmap accept child views. BRect edges are inclusive, so (0, 0,
    // 39, 29) gives the 40 × 30 pixels that the loops below walk.
    Canvas() : bitmap(BRect(0, 0, 39, 29), B_RGB32, true)
    {
        // The fixture never deletes the view. The bitmap takes it over in AddChild and deletes it
        // with itself, so the raw pointer is good for as long as the bitmap lives.
        view = new BView(BRect(5, 5, 34, 24), "canvas", B_FOLLOW_NONE, B_WILL_DRAW);
        EXPECT_TRUE(bitmap.AddChild(view));
    }

    // (red, green, blue) of a bitmap pixel, as 0xRRGGBB.
    uint32 At(int x, int y) const
    {
        // Rows are stepped by BytesPerRow and pixels by four bytes. With 160-byte rows, At(5, 5)
        // reads from offset 5 * 160 + 5 * 4 = 820. Nothing checks x and y, so callers must stay
        // inside 0..39 and 0..29.
        const uint8* p = static_cast<const uint8*>(bitmap.Bits()) + y * bitmap.BytesPerRow() + x * 4;
        // Bytes lie in memory as blue, green, red. The fourth byte is left out, so comparisons
        // through At say nothing about it.
        return (uint32(p[2]) << 16) | (uint32(p[1]) << 8) | p[0];
    }
    // Packs a colour the same way as At, without alpha, so the two results can be compared
    // directly.
    static uint32 Rgb(rgb_color c) { return (uint32(c.red) << 16) | (uint32(c.green) << 8) | c.blue; }

    // Paints only the view's pixels; the rest of the bitmap keeps what it had. The high colour
    // stays at c afterwards, so a test must set its own before drawing in another colour.
    void Clear(rgb_color c)
    {
        view->SetHighColor(c);
        view->FillRect(view->Bounds());
    }

    BBitmap bitmap;
    BView* view;
};

} // namespace

TEST(BBitmapTest, LayoutPerColourSpace)
{
    // Inclusive edges make this 16 × 16 pixels at one byte each, hence 256 bytes in rows of 16.
    BBitmap icon(BRect(0, 0, 15, 15), B_CMAP8);
    ASSERT_EQ(icon.InitCheck(), B_OK);
    EXPECT_EQ(icon.BitsLength(), 256);
    EXPECT_EQ(icon.BytesPerRow(), 16);
    EXPECT_EQ(icon.Bounds(), BRect(0, 0, 15, 15));
    EXPECT_EQ(icon.ColorSpace(), B_CMAP8);
    BBitmap odd(BRect(0, 0, 2, 1), B_CMAP8); // rows are not padded
    EXPECT_EQ(odd.BitsLength(), 6);

    BBitmap rgb(BRect(0, 0, 2, 1), B_RGB32);
    // Three pixels at four bytes give 12 bytes a row, and two rows give 24.
    EXPECT_EQ(rgb.BytesPerRow(), 12);
    EXPECT_EQ(rgb.BitsLength(), 24);

    // A default BRect is not valid. The constructor still returns an object, so the failure shows
    // up only through InitCheck and the null Bits.
    EXPECT_EQ(BBitmap(BRect(), B_CMAP8).InitCheck(), B_BAD_VALUE);
    EXPECT_EQ(BBitmap(BRect(), B_CMAP8).Bits(), nullptr);
    EXPECT_EQ(BBitmap(BRect(0, 0, 1, 1), B_NO_COLOR_SPACE).InitCheck(), B_NOT_SUPPORTED);
    // The same colour space is accepted above without the flag, so it is the request for views
    // that B_CMAP8 is refused for.
    BBitmap noViews(BRect(0, 0, 3, 3), B_CMAP8, true);
    EXPECT_EQ(noViews.InitCheck(), B_NOT_SUPPORTED);
    BBitmap plain(BRect(0, 0, 3, 3), B_RGB32);
    // The view can live on the stack because AddChild turns it down. A bitmap that accepted it
    // would also delete it.
    BView view(BRect(0, 0, 1, 1), "v", B_FOLLOW_NONE, 0);
    EXPECT_FALSE(plain.AddChild(&view)); // takes views only with acceptsViews
}

TEST_F(Canvas, FillRectPaintsExactlyItsPixelsInsideTheView)
{
    view->SetHighColor(10, 20, 30);
    view->FillRect(BRect(0, 0, 9, 4));
    // 10 × 5 pixels at the view's origin (5, 5) in blue, green, red, 255.
    const uint8* bits = static_cast<const uint8*>(bitmap.Bits());
    // Reads the raw bytes rather than calling At, because this part checks the byte order itself
    // and the fourth byte, which At drops.
    const uint8* first = bits + 5 * bitmap.BytesPerRow() + 5 * 4;
    EXPECT_EQ(first[0], 30);
    EXPECT_EQ(first[1], 20);
    EXPECT_EQ(first[2], 10);
    EXPECT_EQ(first[3], 255);
    // The position check and the count work together: no pixel of the colour lies outside the 10 ×
    // 5 area, and 50 of them means none is missing inside it. 0x0a141e is (10, 20, 30).
    int painted = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++)
            if (At(x, y) == 0x0a141e) {
                painted++;
                EXPECT_TRUE(x >= 5 && x <= 14 && y >= 5 && y <= 9) << x << "," << y;
            }
    EXPECT_EQ(painted, 50);

    // Clipped to the view's 30 × 20 pixels.
    view->SetHighColor(255, 0, 0);
    // The rectangle reaches far past the view on each side, so only clipping decides what changes.
    // The checks take two opposite corner pixels of the view and then neighbours just outside it,
    // which still hold the 0 they had before.
    view->FillRect(BRect(-100, -100, 1000, 1000));
    EXPECT_EQ(At(5, 5), 0xff0000u);
    EXPECT_EQ(At(34, 24), 0xff0000u);
    EXPECT_EQ(At(4, 5), 0u);
    EXPECT_EQ(At(35, 24), 0u);
    EXPECT_EQ(At(34, 25), 0u);
}

TEST_F(Canvas, PatternsAndScrollingMoveWhatIsPainted)
{
    Clear(make_color(0, 0, 0));
    view->SetHighColor(255, 255, 255);
    view->SetLowColor(0, 0, 255);
    // One row of two pixels, since the bottom edge equals the top one. B_SOLID_LOW takes the low
    // colour, so blue appears although the high colour is white.
    view->FillRect(BRect(0, 0, 1, 0), B_SOLID_LOW);
    EXPECT_EQ(At(5, 5), 0x0000ffu);
    EXPECT_EQ(At(6, 5), 0x0000ffu);
    // Mixed colours: a checker board of high and low; B_OP_OVER leaves the
    // low squares alone.
    view->SetDrawingMode(B_OP_OVER);
    // View row 2 is bitmap row 7, still black from Clear, so a 0 there means the square was
    // skipped. The checks do not say which of the two squares is the high one, only that they
    // differ and one was left alone.
    view->FillRect(BRect(0, 2, 1, 2), B_MIXED_COLORS);
    EXPECT_NE(At(5, 7), At(6, 7));
    EXPECT_TRUE(At(5, 7) == 0 || At(6, 7) == 0); // one square left as it was
    view->SetDrawingMode(B_OP_COPY);

    // The bounds' origin moves with ScrollTo: (2, 3) is now the top left.
    view->ScrollTo(2, 3);
    // Scrolling moves the bounds without resizing them: 2 + 29 = 31 and 3 + 19 = 22.
    EXPECT_EQ(view->Bounds(), BRect(2, 3, 31, 22));
    view->SetHighColor(0, 255, 0);
    // Drawing coordinates follow the scrolled bounds, so (2, 3) lands on bitmap pixel (5, 5). That
    // pixel was blue from the first fill, so the green shows that it was painted again.
    view->FillRect(BRect(2, 3, 2, 3));
    EXPECT_EQ(At(5, 5), 0x00ff00u);
    // The conversion takes off the bounds' origin and adds the view's position: 2 - 2 + 5 and 3 -
    // 3 + 5.
    EXPECT_EQ(view->ConvertToWindow(BPoint(2, 3)), BPoint(5, 5));
}

TEST_F(Canvas, ColourMappedBitmapGoesThroughTheMapAndKeepsTransparentPixels)
{
    const uint8 T = B_TRANSPARENT_MAGIC_CMAP8;
    // Three rows of four indices, top row first. Transparent entries sit at (1, 0), (0, 1), (1, 1)
    // and (1, 2), so they occur both beside and below opaque ones.
    const uint8 indices[4 * 3] = {kColorRed, T, kColorBlue, 0, T, T, kColorWhite, 100, 200, T, 7, kColorGreen};
    BBitmap icon(BRect(0, 0, 3, 2), B_CMAP8);
    // Must hold before the memcpy, which writes 12 bytes. Twelve bytes for 4 × 3 pixels also means
    // unpadded rows, so a flat copy puts indices[y * 4 + x] at pixel (x, y).
    ASSERT_EQ(icon.BitsLength(), 12);
    memcpy(icon.Bits(), indices, sizeof indices);
    const rgb_color* map = system_colors();
    // Background and view colour have to differ, or the two modes could not be told apart at the
    // transparent pixels.
    const rgb_color background = make_color(1, 99, 2);
    const rgb_color viewColour = make_color(250, 240, 230);
    view->SetViewColor(viewColour);

    // What a transparent index leaves behind depends on the mode: B_OP_OVER keeps the background
    // already there, while B_OP_COPY puts the view colour in its place.
    struct Case {
        drawing_mode mode;
        rgb_color underTransparent;
    } cases[] = {{B_OP_OVER, background}, {B_OP_COPY, viewColour}};
    for (const Case& c : cases) {
        // Each pass starts from a fresh background, since the pixels of the previous mode would
        // otherwise show through the transparent ones.
        Clear(background);
        view->SetDrawingMode(c.mode);
        view->DrawBitmap(&icon, BPoint(3, 3));
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) {
                uint8 index = indices[y * 4 + x];
                uint32 expected = index == T ? Rgb(c.underTransparent) : Rgb(map[index]);
                EXPECT_EQ(At(5 + 3 + x, 5 + 3 + y), expected) << "mode " << c.mode << " at " << x << "," << y;
            }
        // The bitmap covers columns 8 to 11, the view's offset 5 plus 3 and four pixels on.
        // Columns 7 and 12 are its direct neighbours and must be untouched.
        EXPECT_EQ(At(7, 8), Rgb(background));  // left of the bitmap
        EXPECT_EQ(At(12, 8), Rgb(background)); // right of it
    }
}

TEST_F(Canvas, DrawStringPaintsFromTheBaselineStartInTheHighColour)
{
    const rgb_color white = make_color(255, 255, 255);
    Clear(white);
    view->SetHighColor(200, 0, 0);
    view->SetDrawingMode(B_OP_OVER);
    view->SetFont(be_bold_font);
    const BPoint baseline(4, 14); // bitmap pixel (9, 19)
    // H has no descender and no part left of its stem, which is what allows the strict left and
    // baseline limits in the loop below.
    view->DrawString("HHH", baseline);

    int inked = 0;
    bool fullInk = false;
    // The scan must stay within the view. Pixels around it were never cleared to white and would
    // count as ink.
    for (int y = 5; y <= 24; y++) // the view's pixels
        for (int x = 5; x <= 34; x++) {
            uint32 c = At(x, y);
            if (c == Rgb(white))
                continue;
            inked++;
            EXPECT_GE(x, 9) << "ink left of the baseline start at " << x << "," << y;
            EXPECT_LE(y, 19) << "ink below the baseline at " << x << "," << y;
            // Blends between white and the high colour only.
            EXPECT_GE(c >> 16, 200u);
            // Blending (200, 0, 0) over white moves green and blue down from 255 together while
            // red stays between 200 and 255. Half coverage gives about (227, 127, 127).
            EXPECT_EQ((c >> 8) & 0xff, c & 0xff);
            fullInk = fullInk || c == 0xc80000u;
        }
    // A loose lower bound, as the exact number of inked pixels depends on how the font is
    // rendered.
    EXPECT_GT(inked, 20);
    EXPECT_TRUE(fullInk); // the stems are fully covered

    // In B_OP_COPY the string's box takes the low colour first.
    Clear(white);
    view->SetDrawingMode(B_OP_COPY);
    view->SetLowColor(0, 0, 255);
    view->DrawString("HHH", baseline);
    font_height h;
    be_bold_font->GetHeight(&h);
    // The box starts about one ascent above the baseline, and the added 1 steps a row inside it to
    // absorb rounding. An ascent of 12 would give row 19 - 12 + 1 = 8.
    EXPECT_EQ(At(9, 19 - static_cast<int>(h.ascent) + 1), 0x0000ffu); // box top, above the capitals
    // One pixel left of the baseline start, so the low colour must not have reached it.
    EXPECT_EQ(At(8, 19), Rgb(white));
}

TEST(BFontTest, SystemFontsAreDejaVuFromFontconfig)
{
    font_height plain, bold;
    be_plain_font->GetHeight(&plain);
    be_bold_font->GetHeight(&bold);
    EXPECT_STREQ(be_plain_font->Family(), "DejaVu Sans");
    EXPECT_STREQ(be_bold_font->Style(), "Bold");
    EXPECT_FLOAT_EQ(be_plain_font->Size(), 12);
    auto endsWith = [](const std::string& s, const std::string& tail) {
        // The size test has to come first: the subtraction is unsigned and would wrap for a string
        // shorter than the tail.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Only the end of the path is compared, since the font directory differs between systems. The
    // slash in the tail makes the whole file name match.
    EXPECT_TRUE(endsWith(FontEngine::Get().FontFile("DejaVu Sans", "Book"), "/DejaVuSans.ttf"));
    EXPECT_TRUE(endsWith(FontEngine::Get().FontFile("DejaVu Sans", "Bold"), "/DejaVuSans-Bold.ttf"));
    // DejaVu Sans at 12 pixels: ascent 12 minus rounding, descent 3.
    EXPECT_GE(plain.ascent, 10);
    EXPECT_LE(plain.ascent, 13);
    EXPECT_GE(plain.descent, 2);
    EXPECT_LE(plain.descent, 4);
    EXPECT_GE(plain.leading, 0);
    float one = be_plain_font->StringWidth("Mail");
    EXPECT_GT(one, 15);
    // Two pixels of tolerance leave room for rounding or kerning where the two words meet.
    EXPECT_NEAR(be_plain_font->StringWidth("MailMail"), 2 * one, 2);
    EXPECT_GT(be_bold_font->StringWidth("Mail"), one);
    EXPECT_EQ(be_plain_font->StringWidth(""), 0);
}

TEST(BFontTest, HeightOverrideGivesKnownMetricsAndTravelsWithSetFont)
{
    BFont font(*be_bold_font);
    font.SetHeightOverride(font_height {10, 3, 1});
    font_height h;
    font.GetHeight(&h);
    EXPECT_FLOAT_EQ(h.ascent, 10);
    EXPECT_FLOAT_EQ(h.descent, 3);
    EXPECT_FLOAT_EQ(h.leading, 1);
    // The copy differs from the bold font only by its override, so this shows that the override
    // counts in comparisons.
    EXPECT_NE(font, *be_bold_font);

    // 28 + 7 makes 35 rows, far more than a 12-pixel font normally takes, so the render size has
    // to grow.
    BFont tall(*be_plain_font);
    tall.SetHeightOverride(font_height {28, 7, 0});
    EXPECT_GT(tall.RenderSize(), tall.Size()); // rendered larger to match

    // The global is pointed at a local font, so it must be put back before this function ends. No
    // ASSERT stands in between, since its early return would leave the pointer dangling for later
    // tests.
    const BFont* saved = be_bold_font;
    be_bold_font = &font;
    BView view(BRect(0, 0, 9, 9), "v", B_FOLLOW_NONE, 0);
    view.SetFont(be_bold_font, B_FONT_ALL);
    BFont got;
    view.GetFont(&got);
    be_bold_font = saved;
    EXPECT_EQ(got, font);
    got.GetHeight(&h);
    EXPECT_FLOAT_EQ(h.ascent + h.descent, 13);
}

// Truncated: the string when it fits, else whole characters and "…" within
// the width, however long the string.
TEST(BFontTest, TruncatedKeepsWholeCharactersAndAnEllipsisWithinTheWidth)
{
    const std::string ellipsis = "\xe2\x80\xa6";
    // The exact width of the whole string is the boundary: at this width it must come back
    // unchanged, and one pixel less must shorten it.
    const float mail = be_plain_font->StringWidth("Mail");
    struct Case {
        const char* name;
        std::string text;
        float width;
        bool whole; // comes back as it is
    };
    const std::vector<Case> cases = {
        {"fits", "Mail", mail, true},
        {"fits with room", "Mail", 500, true},
        {"empty", "", 10, true},
        {"one pixel short", "Mail", mail - 1, false},
        {"long ASCII", std::string(5000, 'm'), 200, false},
        {"a mebibyte", std::string(1024 * 1024, 'w'), 300, false},
        {"two-byte characters", std::string(3000, ' ') + "\xc3\xa4\xc3\xb6\xc3\xbc" + std::string(300, 'x'), 40, false},
        {"three-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 2000; i++)
                 s += "\xe2\x82\xac"; // €
             return s;
         }(),
         120, false},
        {"nothing fits", "Mail", 1, false},
    };
    for (const Case& c : cases) {
        std::string got = be_plain_font->Truncated(c.text.c_str(), c.width);
        if (c.whole) {
            EXPECT_EQ(got, c.text) << c.name;
            continue;
        }
        // Stops the test here on a short result, because the unsigned size subtractions below
        // would wrap.
        ASSERT_GE(got.size(), ellipsis.size()) << c.name;
        EXPECT_EQ(got.substr(got.size() - ellipsis.size()), ellipsis) << c.name;
        std::string kept = got.substr(0, got.size() - ellipsis.size());
        EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0) << c.name << ": not the string's beginning";
        // Cut before a character, never inside one.
        EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xc0, 0x80) << c.name;
        // When no character fits, the result is the ellipsis alone, which may itself be wider than
        // the limit, so the width is checked only if something was kept.
        if (!kept.empty()) {
            EXPECT_LE(be_plain_font->StringWidth(got.c_str()), c.width) << c.name;
            // The longest such beginning: one character more does not fit.
            size_t next = kept.size() + 1;
            // Steps over UTF-8 continuation bytes (10xxxxxx) to the end of the next character.
            // With one € kept, next starts at 4 and moves on to 6.
            while (next < c.text.size() && (static_cast<unsigned char>(c.text[next]) & 0xc0) == 0x80)
                next++;
            EXPECT_GT(be_plain_font->StringWidth((c.text.substr(0, next) + ellipsis).c_str()), c.width) << c.name;
        }
    }
    EXPECT_EQ(be_plain_font->Truncated("Mail", 1), ellipsis);
}

// Strings from other programs reach the glyph cache: however many long and
// distinct ones are drawn, it holds at most its byte budget, and a long
// string is rendered only as far as it can be seen.
TEST_F(Canvas, LongStringsAreRenderedAsFarAsTheyShowAndTheCacheStaysInItsBudget)
{
    const rgb_color white = make_color(255, 255, 255);
    Clear(white);
    view->SetHighColor(0, 0, 0);
    view->SetDrawingMode(B_OP_OVER);
    // The leading number makes each string distinct, so no draw can reuse an earlier one's run.
    // Together they come to about 75 MiB of text.
    for (int i = 0; i < 300; i++) {
        std::string text = std::to_string(i) + std::string(256 * 1024, 'M');
        view->DrawString(text.c_str(), BPoint(2, 14));
        // Checked after each draw, so going over the budget for a moment is caught too, and the
        // loop stops at the first such string.
        ASSERT_LE(FontEngine::Get().CachedBytes(), FontEngine::kRunCacheBytes) << i;
    }
    // Without this the two limits would also hold for a cache that never stores anything.
    EXPECT_GT(FontEngine::Get().CachedRuns(), 0u);
    EXPECT_LE(FontEngine::Get().CachedRuns(), FontEngine::kRunCacheEntries);

    // What shows is what the string's beginning paints.
    BBitmap reference(BRect(0, 0, 39, 29), B_RGB32, true);
    // Same size and position as the fixture's view, so the two buffers can be compared byte for
    // byte.
    BView* other = new BView(BRect(5, 5, 34, 24), "reference", B_FOLLOW_NONE, B_WILL_DRAW);
    ASSERT_TRUE(reference.AddChild(other));
    other->SetHighColor(white);
    other->FillRect(other->Bounds());
    other->SetHighColor(0, 0, 0);
    other->SetDrawingMode(B_OP_OVER);
    // Starting at x = 2 leaves 28 visible columns, and this short string runs well past them.
    other->DrawString("299MMMMMMMMMMMMMMMMMMMM", BPoint(2, 14));
    // Removes the ink of the 300 strings above. Clear leaves the high colour white, so black has
    // to be set again before drawing.
    Clear(white);
    view->SetHighColor(0, 0, 0);
    // The same text as the loop's last turn, so this also covers drawing it a second time.
    view->DrawString(("299" + std::string(256 * 1024, 'M')).c_str(), BPoint(2, 14));
    // Compares whole buffers, including the fourth byte of each pixel and the area outside the
    // views.
    EXPECT_EQ(memcmp(bitmap.Bits(), reference.Bits(), bitmap.BitsLength()), 0);
}
