/*
 * Walks the view tree recursively, narrowing the shared clip to the part of the area each view
 * shows before filling and drawing it. A view that is not visible, misses the area or has no
 * target ends its branch, children included.
 */
#include <kit/interface/WindowPainter.h>

#include <kit/interface/BBitmap.h>
#include <kit/interface/BView.h>
#include <kit/interface/ViewTarget.h>

#include <vector>

void WindowPainter::Paint(BView* root, const PixelRect& area, bool* painting, PixelRect* clip)
{
    if (root == nullptr || !area.IsValid())
        return;
    *painting = true;
    PaintView(root, area, clip);
    *painting = false;
    *clip = PixelRect {};
}

void WindowPainter::PaintView(BView* view, const PixelRect& area, PixelRect* clip)
{
    PixelRect visible;
    if (!view->VisibleRect(&visible))
        return;
    PixelRect part = visible.Intersect(area);
    if (!part.IsValid())
        return;
    *clip = part;
    BView::Target target;
    if (!view->GetTarget(&target))
        return;
    target.MakeCanvas().FillRect(part, B_SOLID_HIGH, view->fViewColor, view->fViewColor, B_OP_COPY);
    if (view->fFlags & B_WILL_DRAW) {
        // Draw gets the view's own coordinates, but part is in window coordinates, so both corners
        // are converted.
        BPoint lt = view->ConvertFromWindow(BPoint(static_cast<float>(part.left), static_cast<float>(part.top)));
        BPoint rb = view->ConvertFromWindow(BPoint(static_cast<float>(part.right), static_cast<float>(part.bottom)));
        view->Draw(BRect(lt, rb));
    }
    // A child may remove siblings while drawing; walk a copy.
    std::vector<BView*> children = view->fChildren;
    // Each child's subtree leaves its own clip behind, so the parent's is restored before the
    // next.
    for (BView* child : children) {
        *clip = part;
        PaintView(child, area, clip);
    }
}
