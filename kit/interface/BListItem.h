// BListItem: one entry of a BListView. Subclasses paint themselves in
// DrawItem and measure themselves in Update.
//
// Ownership: a list view never deletes its items; whoever made an item
// deletes it (after taking it out of the list).
#pragma once

#include <kit/support/SupportDefs.h>

class BFont;
class BView;
struct BRect;

class BListItem {
public:
    explicit BListItem(uint32 outlineLevel = 0, bool expanded = true);
    virtual ~BListItem();
    BListItem(const BListItem&) = delete;
    BListItem& operator=(const BListItem&) = delete;

    // Paints the item into frame (the owner's coordinates). With complete,
    // the item paints its background too; otherwise the list has done so.
    virtual void DrawItem(BView* owner, BRect frame, bool complete = false) = 0;
    // Called by the list when the item is added and when the list is laid
    // out again (a width change). The default sets the height to the font's
    // ascent + descent + leading and the width to the owner's bounds width.
    // owner may be null (then the width is left alone); a null font leaves
    // the height alone.
    virtual void Update(BView* owner, const BFont* font);

    // In pixels: the item covers Height() rows of the list.
    float Height() const { return fHeight; }
    float Width() const { return fWidth; }
    void SetHeight(float height) { fHeight = height; }
    void SetWidth(float width) { fWidth = width; }

    bool IsSelected() const { return fSelected; }
    void Select() { fSelected = true; }
    void Deselect() { fSelected = false; }
    bool IsEnabled() const { return fEnabled; }
    void SetEnabled(bool enabled) { fEnabled = enabled; }
    uint32 OutlineLevel() const { return fOutlineLevel; }
    bool IsExpanded() const { return fExpanded; }
    void SetExpanded(bool expanded) { fExpanded = expanded; }

private:
    float fWidth = 0;
    float fHeight = 0;
    uint32 fOutlineLevel;
    bool fExpanded;
    bool fSelected = false;
    bool fEnabled = true;
};
