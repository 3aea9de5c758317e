/*
 * Shows a vertical list of items it does not own and tracks their layout, selection and scroll
 * bars. fTops holds the running sum of the heights: entry i is the top of item i and the last
 * entry is the total, so a finished change leaves one entry more than there are items. Hit
 * testing, drawing, scrolling and paging all read it. The selected flag lives in each item, while
 * fSelected and fAnchor are indices that move as items come and go. SelectionChanged runs after
 * the list's own records are up to date.
 */
#include <kit/interface/BListView.h>

#include <kit/interface/BListItem.h>
#include <kit/interface/BScrollBar.h>

#include <algorithm>

namespace {

constexpr float kDefaultStep = 20;

} // namespace

// The single 0 in fTops lets an empty list use fTops.back() as its total height.
BListView::BListView(BRect frame, const char* name, list_view_type type, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags), fType(type), fTops(1, 0.0f)
{
}

BListView::~BListView() = default;

bool BListView::AddItem(BListItem* item)
{
    return AddItem(item, CountItems());
}

bool BListView::AddItem(BListItem* item, int32 index)
{
    // An item already in the list is refused, since lookups by pointer would find only its first
    // place. The test is a linear search, so each addition costs more as the list grows.
    if (item == nullptr || index < 0 || index > CountItems() || IndexOf(item) >= 0)
        return false;
    fItems.insert(fItems.begin() + index, item);
    BFont font;
    GetFont(&font);
    // The item must be measured before its height and width are read for the layout below.
    item->Update(this, &font);
    // Keeps the anchor on the same item: inserting at 2 moves an anchor of 2 to 3. An anchor of -1
    // is never reached, as index is at least 0.
    if (index <= fAnchor)
        fAnchor++;
    if (fSelected >= 0 && index <= fSelected)
        fSelected++;
    // The item is already in, so this is true only for the last place. Tops of 0, 20, 40 become 0,
    // 20, 40, 60 when a 20 pixel item is appended, and no other row has to be redrawn.
    if (index == CountItems() - 1) {
        // Appending: the layout only grows.
        fTops.push_back(fTops.back() + item->Height());
        fDataWidth = std::max(fDataWidth, item->Width());
        FixupScrollBars();
        Invalidate(ItemFrame(index));
    } else {
        Relayout(false);
    }
    return true;
}

bool BListView::RemoveItem(BListItem* item)
{
    int32 index = IndexOf(item);
    if (index < 0)
        return false;
    RemoveItem(index);
    return true;
}

BListItem* BListView::RemoveItem(int32 index)
{
    BListItem* item = ItemAt(index);
    if (item == nullptr)
        return nullptr;
    // Remembered first because the item is handed back to the caller deselected.
    bool wasSelected = item->IsSelected();
    item->Deselect();
    fItems.erase(fItems.begin() + index);
    if (fAnchor == index)
        fAnchor = -1;
    else if (fAnchor > index)
        fAnchor--;
    if (fSelected == index)
        fSelected = -1;
    else if (fSelected > index)
        fSelected--;
    // The layout is rebuilt before SelectionChanged, so an override of that hook sees indices and
    // tops that match the remaining items.
    Relayout(false);
    if (wasSelected)
        SelectionChanged();
    return item;
}

void BListView::MakeEmpty()
{
    // The items may already be gone: only the list's own records change.
    bool hadSelection = fAnchor >= 0;
    fItems.clear();
    fTops.assign(1, 0.0f);
    fDataWidth = 0;
    fAnchor = -1;
    fSelected = -1;
    ScrollTo(0, 0);
    FixupScrollBars();
    Invalidate();
    if (hadSelection)
        SelectionChanged();
}

BListItem* BListView::ItemAt(int32 index) const
{
    if (index < 0 || index >= CountItems())
        return nullptr;
    return fItems[index];
}

int32 BListView::IndexOf(const BListItem* item) const
{
    auto it = std::find(fItems.begin(), fItems.end(), item);
    return it == fItems.end() ? -1 : static_cast<int32>(it - fItems.begin());
}

int32 BListView::IndexAtY(float y) const
{
    if (fItems.empty() || y < 0 || y >= fTops.back())
        return -1;
    // Finds the first top beyond y; the item before it contains y. With tops 0, 20, 40, a y of 19
    // gives item 0 and a y of 20 gives item 1. An item of no height is passed over.
    auto it = std::upper_bound(fTops.begin(), fTops.end(), y);
    return static_cast<int32>(it - fTops.begin()) - 1;
}

int32 BListView::IndexOf(BPoint where) const
{
    // Only y counts, so a point to the right of an item's text still hits its row.
    return IndexAtY(where.y);
}

void BListView::Select(int32 index, bool extend)
{
    BListItem* item = ItemAt(index);
    if (item == nullptr)
        return;
    bool changed = false;
    // Here extend has no effect, and only the item remembered in fSelected is cleared, without a
    // scan of the list. fSelected is set in this mode alone and stays -1 in the other.
    if (fType == B_SINGLE_SELECTION_LIST) {
        BListItem* previous = ItemAt(fSelected);
        if (fSelected != index && previous != nullptr && previous->IsSelected()) {
            previous->Deselect();
            InvalidateItem(fSelected);
            changed = true;
        }
        fSelected = index;
    } else if (!extend) {
        for (int32 i = 0; i < CountItems(); i++) {
            if (i != index && fItems[i]->IsSelected()) {
                fItems[i]->Deselect();
                InvalidateItem(i);
                changed = true;
            }
        }
    }
    // Selecting an item that is already the only selected one moves the anchor but reports no
    // change.
    if (!item->IsSelected()) {
        item->Select();
        InvalidateItem(index);
        changed = true;
    }
    fAnchor = index;
    if (changed)
        SelectionChanged();
}

void BListView::Deselect(int32 index)
{
    BListItem* item = ItemAt(index);
    if (item == nullptr || !item->IsSelected())
        return;
    item->Deselect();
    // fAnchor stays where it is, so the arrow keys carry on from this row.
    if (fSelected == index)
        fSelected = -1;
    InvalidateItem(index);
    SelectionChanged();
}

void BListView::DeselectAll()
{
    fSelected = -1;
    bool changed = false;
    for (int32 i = 0; i < CountItems(); i++) {
        if (fItems[i]->IsSelected()) {
            fItems[i]->Deselect();
            InvalidateItem(i);
            changed = true;
        }
    }
    // One notification covers the whole sweep, and none is sent when nothing was selected.
    if (changed)
        SelectionChanged();
}

bool BListView::IsItemSelected(int32 index) const
{
    BListItem* item = ItemAt(index);
    return item != nullptr && item->IsSelected();
}

int32 BListView::CurrentSelection(int32 index) const
{
    if (index < 0)
        return -1;
    // A shortcut for the common case. When the remembered item is no longer flagged, the scan
    // below still finds an item that was selected directly.
    if (fType == B_SINGLE_SELECTION_LIST && index == 0) {
        BListItem* selected = ItemAt(fSelected);
        if (selected != nullptr && selected->IsSelected())
            return fSelected;
    }
    for (int32 i = 0; i < CountItems(); i++)
        if (fItems[i]->IsSelected() && index-- == 0)
            return i;
    return -1;
}

void BListView::ScrollToSelection()
{
    int32 index = CurrentSelection(0);
    if (index >= 0)
        ScrollToItem(index);
}

void BListView::ScrollToItem(int32 index)
{
    BRect frame = ItemFrame(index);
    if (!frame.IsValid())
        return;
    BRect bounds = Bounds();
    float y = bounds.top;
    // Scrolls no further than needed, except that an item taller than the view is aligned at its
    // top. With rows 0 to 99 visible, an item at 120 to 139 gives y = 139 - 99 = 40.
    if (frame.Height() > bounds.Height() || frame.top < bounds.top)
        y = frame.top;
    else if (frame.bottom > bounds.bottom)
        y = frame.bottom - bounds.Height();
    // Bounds are inclusive, hence the + 1: a view of height 99 shows 100 rows, so 300 rows of data
    // scroll to 200 at most.
    float maxY = std::max(0.0f, fTops.back() - (bounds.Height() + 1));
    y = std::clamp(y, 0.0f, maxY);
    if (y != bounds.top)
        ScrollTo(bounds.left, y);
}

BRect BListView::ItemFrame(int32 index) const
{
    if (index < 0 || index >= CountItems())
        return BRect();
    float right = std::max(Bounds().right, fDataWidth - 1);
    // The bottom is inclusive, so a 20 pixel item at top 40 ends at 59. The frame spans the wider
    // of view and data, which lets a selection bar reach the right edge.
    return BRect(0, fTops[index], right, fTops[index + 1] - 1);
}

void BListView::InvalidateItem(int32 index)
{
    BRect frame = ItemFrame(index);
    if (frame.IsValid())
        Invalidate(frame);
}

void BListView::GetPreferredSize(float* width, float* height) const
{
    if (width != nullptr)
        *width = fDataWidth;
    if (height != nullptr)
        *height = fTops.back();
}

// Rebuilds fTops and fDataWidth from scratch. With updateItems the items are measured again;
// without it their stored sizes are used, which is enough when only the order or number of items
// has changed.
void BListView::Relayout(bool updateItems)
{
    BFont font;
    GetFont(&font);
    fTops.assign(1, 0.0f);
    fTops.reserve(fItems.size() + 1);
    fDataWidth = 0;
    for (BListItem* item : fItems) {
        if (updateItems)
            item->Update(this, &font);
        fTops.push_back(fTops.back() + item->Height());
        fDataWidth = std::max(fDataWidth, item->Width());
    }
    FixupScrollBars();
    // Keep the scroll position inside the data.
    BRect bounds = Bounds();
    // The lower limit of 0 also keeps the clamp's bounds in order when the data is smaller than
    // the view. If 150 rows remain, 100 are visible and the top was 80, the view moves to 50.
    float maxY = std::max(0.0f, fTops.back() - (bounds.Height() + 1));
    float maxX = std::max(0.0f, fDataWidth - (bounds.Width() + 1));
    BPoint origin(std::clamp(bounds.left, 0.0f, maxX), std::clamp(bounds.top, 0.0f, maxY));
    if (origin != bounds.LeftTop())
        ScrollTo(origin);
    Invalidate();
}

void BListView::FixupScrollBars()
{
    BRect bounds = Bounds();
    float visibleH = bounds.Height() + 1;
    float visibleW = bounds.Width() + 1;
    float total = fTops.back();
    if (BScrollBar* bar = BView::ScrollBar(B_VERTICAL)) {
        // One step is the first item's height held between 1 and 20: a height of 16 gives 16, 40
        // gives 20, and 0 gives 1.
        float step = fItems.empty() ? kDefaultStep : std::max(1.0f, std::min(kDefaultStep, fItems[0]->Height()));
        // A page is one step short of the view so that a row stays in sight: 100 visible with a
        // step of 16 moves by 84.
        bar->SetSteps(step, std::max(step, visibleH - step));
        bar->SetProportion(total > 0 ? std::min(1.0f, visibleH / total) : 1.0f);
        bar->SetRange(0, std::max(0.0f, total - visibleH));
    }
    if (BScrollBar* bar = BView::ScrollBar(B_HORIZONTAL)) {
        bar->SetSteps(kDefaultStep, std::max(kDefaultStep, visibleW - kDefaultStep));
        bar->SetProportion(fDataWidth > 0 ? std::min(1.0f, visibleW / fDataWidth) : 1.0f);
        bar->SetRange(0, std::max(0.0f, fDataWidth - visibleW));
    }
}

void BListView::Draw(BRect updateRect)
{
    rgb_color high = HighColor();
    // Gives -1 when the list is empty or the area starts below the last item; then only the
    // background is filled.
    int32 first = IndexAtY(std::max(0.0f, updateRect.top));
    if (first >= 0) {
        for (int32 i = first; i < CountItems() && fTops[i] <= updateRect.bottom; i++) {
            BRect frame = ItemFrame(i);
            // Set again for each row, because DrawItem may leave another high colour behind.
            SetHighColor(ViewColor());
            // Only the part being updated is cleared, but the item gets its whole frame so that
            // its contents keep their place.
            FillRect(frame & updateRect);
            fItems[i]->DrawItem(this, frame, false);
        }
    }
    // Below the last item.
    if (updateRect.bottom >= fTops.back()) {
        SetHighColor(ViewColor());
        FillRect(BRect(updateRect.left, std::max(updateRect.top, fTops.back()), updateRect.right, updateRect.bottom));
        SetHighColor(high);
    }
}

void BListView::MouseDown(BPoint where)
{
    MakeFocus(true);
    int32 index = IndexOf(where);
    if (index >= 0)
        Select(index, false);
}

void BListView::KeyDown(const char* bytes, int32 numBytes)
{
    if (bytes == nullptr || numBytes < 1 || fItems.empty()) {
        BView::KeyDown(bytes, numBytes);
        return;
    }
    int32 count = CountItems();
    // Movement starts from the anchor, then from the first selected item; -1 means there is
    // neither, and the arrow keys then pick the first row.
    int32 current = fAnchor >= 0 && fAnchor < count ? fAnchor : CurrentSelection(0);
    int32 next = current;
    float page = Bounds().Height() + 1;
    switch (bytes[0]) {
    case B_UP_ARROW: next = current < 0 ? 0 : std::max(0, current - 1); break;
    case B_DOWN_ARROW: next = current < 0 ? 0 : std::min(count - 1, current + 1); break;
    case B_HOME: next = 0; break;
    case B_END: next = count - 1; break;
    case B_PAGE_UP: {
        // Goes to the row one view height above the current top. With 20 pixel rows and a page of
        // 100, row 7 (top 140) leads to y 40, which is row 2.
        float y = current < 0 ? 0 : fTops[current] - page;
        next = y <= 0 ? 0 : IndexAtY(y);
        break;
    }
    case B_PAGE_DOWN: {
        float y = current < 0 ? 0 : fTops[current] + page;
        // A target at or past the total height has no row, so the last one is taken.
        next = y >= fTops.back() ? count - 1 : IndexAtY(y);
        break;
    }
    default: BView::KeyDown(bytes, numBytes); return;
    }
    if (next < 0)
        return;
    // Keys replace the selection even in a multiple selection list.
    Select(next, false);
    ScrollToItem(next);
}

void BListView::FrameResized(float, float)
{
    // The items take their width from the list: measure them again.
    Relayout(true);
}

void BListView::AttachedToWindow()
{
    FixupScrollBars();
}

void BListView::TargetedByScrollBar(BScrollBar*)
{
    // A bar connected after the items were added has missed the earlier updates, so its steps,
    // proportion and range are set now.
    FixupScrollBars();
}
