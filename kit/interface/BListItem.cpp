/*
 * Supplies the default measurement of a list item and stores it in the item, so a list can lay out
 * again without asking the font.
 */
#include <kit/interface/BListItem.h>

#include <kit/interface/BFont.h>
#include <kit/interface/BView.h>

BListItem::BListItem(uint32 outlineLevel, bool expanded) : fOutlineLevel(outlineLevel), fExpanded(expanded) { }

BListItem::~BListItem() = default;

void BListItem::Update(BView* owner, const BFont* font)
{
    if (font != nullptr) {
        font_height h;
        font->GetHeight(&h);
        fHeight = h.ascent + h.descent + h.leading;
    }
    if (owner != nullptr)
        fWidth = owner->Bounds().Width();
}
