// BListView: a vertical list of BListItems, drawn top to bottom.
//
// Item i covers the rows from the sum of the heights of items 0 .. i-1 for
// Height() rows; its frame spans the list's width or the widest item,
// whichever is larger. The data extent (GetPreferredSize) is the widest
// item by the total height; the scroll bars that target the list follow it.
//
// Ownership: the list owns no items. MakeEmpty and RemoveItem take items out
// without deleting them.
//
// Users: a click selects the item under it (and takes the focus); up/down
// arrows, Home, End, Page Up and Page Down move the selection; the selection
// is kept in view.
#pragma once

#include <kit/interface/BView.h>
#include <kit/interface/InterfaceDefs.h>

#include <vector>

class BListItem;

class BListView : public BView {
public:
    BListView(BRect frame, const char* name, list_view_type type = B_SINGLE_SELECTION_LIST,
              uint32 resizingMode = B_FOLLOW_LEFT | B_FOLLOW_TOP,
              uint32 flags = B_WILL_DRAW | B_NAVIGABLE | B_FRAME_EVENTS);
    ~BListView() override; // deletes no items

    // Appends (or inserts at index, 0 .. CountItems()); calls
    // item->Update(this, &font) with the list's font, lays the list out and
    // repaints. false for a null item, an item already in the list, or a bad
    // index.
    bool AddItem(BListItem* item);
    bool AddItem(BListItem* item, int32 index);
    // Takes the item out (not deleted). RemoveItem(index) returns it (null
    // for a bad index); RemoveItem(item) returns false when it is not listed.
    bool RemoveItem(BListItem* item);
    BListItem* RemoveItem(int32 index);
    // Takes every item out and scrolls back to the top. The items are not
    // touched at all (they may already have been deleted by their owner).
    void MakeEmpty();

    int32 CountItems() const { return (int32)fItems.size(); }
    bool IsEmpty() const { return fItems.empty(); }
    BListItem* ItemAt(int32 index) const; // null for a bad index
    BListItem* FirstItem() const { return ItemAt(0); }
    BListItem* LastItem() const { return ItemAt(CountItems() - 1); }
    int32 IndexOf(const BListItem* item) const; // -1 when not listed
    int32 IndexOf(BPoint where) const;          // item under the point (list coordinates), or -1

    // Selects the item; without extend (and always in a single-selection
    // list) every other item is deselected. A bad index changes nothing.
    void Select(int32 index, bool extend = false);
    void Deselect(int32 index);
    void DeselectAll();
    bool IsItemSelected(int32 index) const;
    // The index of the index-th selected item, or -1.
    int32 CurrentSelection(int32 index = 0) const;
    // Scrolls the least distance that shows the first selected item whole
    // (its top, when it is taller than the list).
    void ScrollToSelection();

    // The item's frame in list coordinates; an invalid rectangle for a bad
    // index.
    BRect ItemFrame(int32 index) const;
    void InvalidateItem(int32 index);
    list_view_type ListType() const { return fType; }

    // The data extent: widest item width by total item height.
    void GetPreferredSize(float* width, float* height) const;

    // Called after the selection changed.
    virtual void SelectionChanged() { }

    void Draw(BRect updateRect) override;
    void MouseDown(BPoint where) override;
    void KeyDown(const char* bytes, int32 numBytes) override;
    void FrameResized(float newWidth, float newHeight) override;
    void AttachedToWindow() override;
    void TargetedByScrollBar(BScrollBar* bar) override;

private:
    void Relayout(bool updateItems);
    void FixupScrollBars();
    int32 IndexAtY(float y) const;
    void ScrollToItem(int32 index);

    list_view_type fType;
    std::vector<BListItem*> fItems;
    std::vector<float> fTops; // fTops[i]: first row of item i; back(): total height
    float fDataWidth = 0;
    int32 fAnchor = -1; // the item keyboard moves start from
    // Single-selection lists: the selected item's index (-1: none), so that
    // selecting or asking for the selection does not walk a long list. It
    // holds as long as items are selected through the list.
    int32 fSelected = -1;
};
