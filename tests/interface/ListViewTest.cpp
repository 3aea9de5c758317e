// BListView and BScrollView: measuring items, layout, selection, keeping
// the selection in view, and the scroll bars' extents.
#include <kit/interface/BBitmap.h>
#include <kit/interface/BListItem.h>
#include <kit/interface/BListView.h>
#include <kit/interface/BScrollBar.h>
#include <kit/interface/BScrollView.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Counts Update calls and records how it was drawn.
class ProbeItem : public BListItem {
public:
    explicit ProbeItem(std::vector<int>* drawn = nullptr, int id = 0, float width = -1)
        : fDrawn(drawn), fId(id), fWantedWidth(width)
    {
    }

    void Update(BView* owner, const BFont* font) override
    {
        BListItem::Update(owner, font);
        updates++;
        lastOwner = owner;
        if (fWantedWidth >= 0)
            SetWidth(fWantedWidth);
    }
    void DrawItem(BView* owner, BRect frame, bool complete) override
    {
        lastFrame = frame;
        lastComplete = complete;
        (void)owner;
        if (fDrawn != nullptr)
            fDrawn->push_back(fId);
    }

    int updates = 0;
    BView* lastOwner = nullptr;
    BRect lastFrame;
    bool lastComplete = true;

private:
    std::vector<int>* fDrawn;
    int fId;
    float fWantedWidth;
};

// A list of 137 visible rows whose items are 17 rows high (12 + 4 + 1).
class List : public ::testing::Test {
protected:
    List()
    {
        list = new BListView(BRect(0, 0, 286, 136), "list", B_SINGLE_SELECTION_LIST, B_FOLLOW_ALL_SIDES,
                             B_WILL_DRAW | B_NAVIGABLE | B_FRAME_EVENTS);
        BFont font(*be_plain_font);
        font.SetHeightOverride(font_height {12, 4, 1});
        list->SetFont(&font);
    }
    ~List() override
    {
        if (list != nullptr && list->Parent() == nullptr && list->Bitmap() == nullptr)
            delete list;
    }
    void Fill(int n, std::vector<int>* drawn = nullptr)
    {
        for (int i = 0; i < n; i++) {
            items.push_back(std::make_unique<ProbeItem>(drawn, i));
            ASSERT_TRUE(list->AddItem(items.back().get()));
        }
    }

    BListView* list;
    std::vector<std::unique_ptr<ProbeItem>> items; // the items outlive the list
};

} // namespace

TEST_F(List, AddItemMeasuresTheItemOnceWithTheListsFont)
{
    auto item = std::make_unique<ProbeItem>();
    ASSERT_TRUE(list->AddItem(item.get()));
    EXPECT_EQ(item->updates, 1);
    EXPECT_EQ(item->lastOwner, list);
    EXPECT_FLOAT_EQ(item->Height(), 17);     // ascent + descent + leading
    EXPECT_FLOAT_EQ(item->Width(), 286);     // the list's width
    EXPECT_FALSE(list->AddItem(item.get())); // already listed
    EXPECT_FALSE(list->AddItem(nullptr));
    EXPECT_EQ(list->CountItems(), 1);
    list->MakeEmpty();
}

TEST_F(List, ItemsStackTopToBottom)
{
    ASSERT_NO_FATAL_FAILURE(Fill(5));
    EXPECT_EQ(list->ItemFrame(0), BRect(0, 0, 286, 16));
    EXPECT_EQ(list->ItemFrame(3), BRect(0, 51, 286, 67));
    EXPECT_FALSE(list->ItemFrame(5).IsValid());
    EXPECT_EQ(list->IndexOf(BPoint(10, 0)), 0);
    EXPECT_EQ(list->IndexOf(BPoint(10, 67)), 3);
    EXPECT_EQ(list->IndexOf(BPoint(10, 68)), 4);
    EXPECT_EQ(list->IndexOf(BPoint(10, 85)), -1);
    EXPECT_EQ(list->IndexOf(items[2].get()), 2);
    EXPECT_EQ(list->ItemAt(4), items[4].get());
    EXPECT_EQ(list->ItemAt(5), nullptr);

    // Taking one out closes the gap; the item is handed back, not deleted.
    EXPECT_EQ(list->RemoveItem(1), items[1].get());
    EXPECT_EQ(list->ItemFrame(1), BRect(0, 17, 286, 33));
    EXPECT_EQ(list->ItemAt(1), items[2].get());
    EXPECT_TRUE(list->RemoveItem(items[4].get()));
    EXPECT_FALSE(list->RemoveItem(items[4].get()));
    EXPECT_EQ(list->CountItems(), 3);
    list->MakeEmpty();
}

TEST_F(List, SelectingTheLastOfAHundredScrollsItIntoView)
{
    ASSERT_NO_FATAL_FAILURE(Fill(100));
    list->Select(99);
    list->ScrollToSelection();
    EXPECT_EQ(list->CurrentSelection(), 99);
    // 1,700 rows of data, 137 visible: the last item sits at the bottom.
    EXPECT_FLOAT_EQ(list->Bounds().top, 1700 - 137);
    EXPECT_FLOAT_EQ(list->Bounds().bottom, 1699);

    list->Select(0);
    list->ScrollToSelection();
    EXPECT_FLOAT_EQ(list->Bounds().top, 0);
    list->Select(50);
    list->ScrollToSelection(); // least movement: its bottom row at the bottom
    EXPECT_FLOAT_EQ(list->Bounds().bottom, list->ItemFrame(50).bottom);
    list->Select(49);
    list->ScrollToSelection(); // already visible: no movement
    EXPECT_FLOAT_EQ(list->Bounds().bottom, list->ItemFrame(50).bottom);

    // A single-selection list keeps one selected item, extend or not.
    list->Select(3, true);
    EXPECT_EQ(list->CurrentSelection(0), 3);
    EXPECT_EQ(list->CurrentSelection(1), -1);
    EXPECT_FALSE(items[49]->IsSelected());
    list->Select(500); // a bad index changes nothing
    EXPECT_EQ(list->CurrentSelection(), 3);
    list->MakeEmpty();
}

TEST_F(List, TheSelectionFollowsItsItemThroughInsertsAndRemovals)
{
    ASSERT_NO_FATAL_FAILURE(Fill(10));
    list->Select(5);
    auto extra = std::make_unique<ProbeItem>();
    ASSERT_TRUE(list->AddItem(extra.get(), 2)); // before the selected item
    EXPECT_EQ(list->CurrentSelection(), 6);
    EXPECT_EQ(list->ItemAt(6), items[5].get());
    list->Select(7);
    EXPECT_FALSE(items[5]->IsSelected());
    EXPECT_TRUE(items[6]->IsSelected());
    ASSERT_NE(list->RemoveItem(2), nullptr); // before it again
    EXPECT_EQ(list->CurrentSelection(), 6);
    EXPECT_EQ(list->RemoveItem(6), items[6].get()); // the selected one
    EXPECT_EQ(list->CurrentSelection(), -1);
    list->Select(0);
    list->Deselect(0);
    EXPECT_EQ(list->CurrentSelection(), -1);
    list->Select(1);
    list->MakeEmpty();
    EXPECT_EQ(list->CurrentSelection(), -1);
}

TEST_F(List, KeysMoveTheSelectionAndKeepItInView)
{
    ASSERT_NO_FATAL_FAILURE(Fill(100));
    struct Step {
        char key;
        int selected;
    } steps[] = {{B_DOWN_ARROW, 0}, {B_DOWN_ARROW, 1}, {B_UP_ARROW, 0}, {B_UP_ARROW, 0}, {B_END, 99},
                 {B_UP_ARROW, 98},  {B_PAGE_UP, 89},   {B_HOME, 0},     {B_PAGE_DOWN, 8}};
    for (const Step& s : steps) {
        list->KeyDown(&s.key, 1);
        EXPECT_EQ(list->CurrentSelection(), s.selected) << "after key " << int(s.key);
        BRect frame = list->ItemFrame(s.selected);
        EXPECT_TRUE(list->Bounds().Contains(frame)) << "item " << s.selected << " not in view";
    }
    list->MakeEmpty();
}

TEST_F(List, MakeEmptyDoesNotTouchTheItems)
{
    ASSERT_NO_FATAL_FAILURE(Fill(20));
    list->Select(19);
    list->ScrollToSelection();
    ASSERT_GT(list->Bounds().top, 0);
    list->MakeEmpty();
    EXPECT_EQ(list->CountItems(), 0);
    EXPECT_EQ(list->CurrentSelection(), -1);
    EXPECT_FLOAT_EQ(list->Bounds().top, 0);
    EXPECT_TRUE(items[19]->IsSelected()); // untouched, still the caller's

    // The window's clear command deletes the items first, then empties the
    // list; nothing may reach the deleted items (a sanitizer build checks).
    ASSERT_NO_FATAL_FAILURE(Fill(3));
    for (int i = 20; i < 23; i++)
        items[i].reset();
    list->MakeEmpty();
    EXPECT_TRUE(list->IsEmpty());
}

TEST_F(List, DrawsVisibleItemsInOrderOnItsOwnBackground)
{
    BBitmap canvas(BRect(0, 0, 286, 136), B_RGB32, true);
    ASSERT_TRUE(canvas.AddChild(list));
    std::vector<int> drawn;
    ASSERT_NO_FATAL_FAILURE(Fill(30, &drawn));
    list->SetViewColor(10, 20, 30);
    list->ScrollTo(0, 100); // rows 100 .. 236: items 5 .. 13
    drawn.clear();
    list->Draw(list->Bounds());
    std::vector<int> expected {5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(items[13]->lastFrame, list->ItemFrame(13));
    EXPECT_FALSE(items[13]->lastComplete); // the list painted the background
    // The items drew nothing: every pixel is the list's view colour.
    const uint8* p = static_cast<const uint8*>(canvas.Bits()) + 70 * canvas.BytesPerRow() + 100 * 4;
    EXPECT_EQ(p[0], 30);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 10);
    list->MakeEmpty();
    list = nullptr; // the bitmap deletes it
}

TEST_F(List, ScrollViewWrapsTheListAndFollowsItsExtent)
{
    BScrollView* scroll = new BScrollView("scroll", list, B_FOLLOW_ALL_SIDES, 0, true, true, B_NO_BORDER);
    std::unique_ptr<BScrollView> owner(scroll);
    EXPECT_EQ(scroll->Frame(), BRect(0, 0, 300, 150));
    EXPECT_EQ(list->Parent(), scroll);
    EXPECT_EQ(list->Frame(), BRect(0, 0, 286, 136));
    BScrollBar* v = scroll->ScrollBar(B_VERTICAL);
    BScrollBar* h = scroll->ScrollBar(B_HORIZONTAL);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(v->Frame(), BRect(287, 0, 300, 136));
    EXPECT_EQ(h->Frame(), BRect(0, 137, 286, 150));
    EXPECT_EQ(list->ScrollBar(B_VERTICAL), v);
    EXPECT_EQ(v->Target(), list);

    ASSERT_NO_FATAL_FAILURE(Fill(100));
    float min = -1, max = -1;
    v->GetRange(&min, &max);
    EXPECT_FLOAT_EQ(min, 0);
    EXPECT_FLOAT_EQ(max, 1700 - 137);
    EXPECT_FLOAT_EQ(v->Proportion(), 137.0f / 1700);
    h->GetRange(&min, &max);
    EXPECT_FLOAT_EQ(max, 0); // items as wide as the list

    // A wider item widens the horizontal extent.
    items.push_back(std::make_unique<ProbeItem>(nullptr, 100, 500));
    list->AddItem(items.back().get());
    h->GetRange(&min, &max);
    EXPECT_FLOAT_EQ(max, 500 - 287);

    // Bar and list follow each other; values stay in range.
    v->SetValue(100);
    EXPECT_FLOAT_EQ(list->Bounds().top, 100);
    list->ScrollTo(0, 200);
    EXPECT_FLOAT_EQ(v->Value(), 200);
    v->SetValue(1e6f);
    EXPECT_FLOAT_EQ(list->Bounds().top, 1717 - 137);
    list->Select(0);
    list->ScrollToSelection();
    EXPECT_FLOAT_EQ(v->Value(), 0);

    // Emptying the list leaves nothing to scroll.
    list->MakeEmpty();
    v->GetRange(&min, &max);
    EXPECT_FLOAT_EQ(max, 0);
    list = nullptr; // the scroll view deletes it
}

TEST_F(List, ScrollViewBordersTakeTheirPixels)
{
    struct Case {
        border_style border;
        float inset;
    } cases[] = {{B_PLAIN_BORDER, 1}, {B_FANCY_BORDER, 2}, {B_NO_BORDER, 0}};
    for (const Case& c : cases) {
        BListView* target = new BListView(BRect(10, 10, 109, 59), "t");
        BScrollView scroll("s", target, B_FOLLOW_NONE, 0, false, true, c.border);
        EXPECT_EQ(scroll.Frame(), BRect(10 - c.inset, 10 - c.inset, 109 + c.inset + 14, 59 + c.inset));
        EXPECT_EQ(target->Frame(), BRect(c.inset, c.inset, c.inset + 99, c.inset + 49));
        EXPECT_EQ(scroll.ScrollBar(B_HORIZONTAL), nullptr);
    }
}
