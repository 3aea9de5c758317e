/*
 * Allocates the pixels once in the constructor and keeps the list of views attached to the bitmap.
 * A constructor that fails leaves its reason in fStatus and the sizes at 0, and AddChild refuses
 * views from then on. Attaching and detaching change both the list and the view's own record of
 * its owner, and the two must stay in step.
 */
#include <kit/interface/BBitmap.h>

#include <kit/interface/BView.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32 kMaxSide = 32767;

} // namespace

BBitmap::BBitmap(BRect bounds, color_space space, bool acceptsViews, bool /*needContiguous*/)
    : fBounds(bounds), fSpace(space), fAcceptsViews(acceptsViews)
{
    // Width() is one less than the pixel count, so 32766 (32767 pixels) passes and 32767 is
    // refused.
    if (!bounds.IsValid() || bounds.Width() >= kMaxSide || bounds.Height() >= kMaxSide) {
        fStatus = B_BAD_VALUE;
        return;
    }
    if ((space != B_CMAP8 && space != B_RGB32) || (acceptsViews && space != B_RGB32)) {
        fStatus = B_NOT_SUPPORTED;
        return;
    }
    fWidth = bounds.IntegerWidth() + 1;
    fHeight = bounds.IntegerHeight() + 1;
    fBytesPerRow = space == B_CMAP8 ? fWidth : fWidth * 4;
    try {
        fBits.assign(static_cast<size_t>(fBytesPerRow) * fHeight, 0);
    } catch (const std::bad_alloc&) {
        // The sizes were set before the allocation and must go back to 0 to match the missing
        // bits.
        fWidth = fHeight = fBytesPerRow = 0;
        fStatus = B_NO_MEMORY;
        return;
    }
    fStatus = B_OK;
}

BBitmap::~BBitmap()
{
    // The list is emptied and each view disowned before its deletion, so a call back into this
    // bitmap meanwhile finds no children.
    std::vector<BView*> views;
    views.swap(fViews);
    for (BView* view : views) {
        view->SetOwner(nullptr, nullptr);
        delete view;
    }
}

bool BBitmap::AddChild(BView* view)
{
    // A view may have just one owner, be it a parent, a window or a bitmap; otherwise it could be
    // deleted twice.
    if (view == nullptr || !fAcceptsViews || fStatus != B_OK || view->Parent() != nullptr ||
        view->Window() != nullptr || view->Bitmap() != nullptr)
        return false;
    fViews.push_back(view);
    view->SetOwner(nullptr, this);
    return true;
}

bool BBitmap::RemoveChild(BView* view)
{
    auto it = std::find(fViews.begin(), fViews.end(), view);
    if (it == fViews.end())
        return false;
    fViews.erase(it);
    view->SetOwner(nullptr, nullptr);
    return true;
}

BView* BBitmap::ChildAt(int32 index) const
{
    if (index < 0 || index >= CountChildren())
        return nullptr;
    return fViews[index];
}

BView* BBitmap::FindView(const char* name) const
{
    // Children are asked in the order they were added, and the first match wins.
    for (BView* view : fViews)
        if (BView* found = view->FindView(name))
            return found;
    return nullptr;
}
