/*
 * Keeps a tree of views and turns drawing calls in view coordinates into pixels. A drawing call
 * asks GetTarget for the bitmap and the clip, converts its points with ViewToTarget and Px, paints
 * through a Canvas and ends in DrewInto, which asks the window to present. Moving, resizing,
 * hiding and scrolling do not paint: they pass a rectangle to Invalidate, and the window repaints
 * it later. Parent, window and bitmap pointers are kept in step over a whole subtree by SetOwner,
 * which has to run before the attach hooks and after the detach hooks.
 */
#include <kit/interface/BView.h>

#include <kit/interface/BBitmap.h>
#include <kit/interface/BScrollBar.h>
#include <kit/interface/Canvas.h>
#include <kit/interface/FontEngine.h>
#include <kit/interface/ViewTarget.h>
#include <kit/interface/WindowImpl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// A string longer than this (bytes) is cut to what can be seen before it is
// rendered.
constexpr size_t kLongRun = 256;

// Rounds halves upwards on both sides of zero: 2.5 gives 3 and -2.5 gives -2. A shift by a whole
// pixel therefore moves the result by exactly that pixel.
int32 Px(float v)
{
    return static_cast<int32>(std::floor(v + 0.5f));
}

bool OnThread(const BWindow* window)
{
    return window->Thread() == static_cast<thread_id>(gettid());
}

} // namespace

// The font is copied from *be_plain_font, so that pointer must be set before a view is made, and a
// later change of the plain font does not reach this view.
BView::BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BHandler(name), fFrame(frame), fResizingMode(resizingMode), fFlags(flags), fFont(*be_plain_font)
{
}

BView::~BView()
{
    // The scroll bars point back at this view, so they have to let go of it before it is gone.
    if (fVScroll != nullptr)
        fVScroll->fTarget = nullptr;
    if (fHScroll != nullptr)
        fHScroll->fTarget = nullptr;
    if (fParent != nullptr) {
        // The view unlinks itself directly, not through RemoveChild, so deleting it calls no
        // DetachedFromWindow hook and invalidates nothing.
        auto& siblings = fParent->fChildren;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        fParent = nullptr;
    } else if (fBitmap != nullptr) {
        fBitmap->RemoveChild(this);
    }
    if (fWindow != nullptr)
        fWindow->fImpl->ForgetView(this);
    // The children are moved to a local list and cut loose first. Otherwise each child's
    // destructor would erase itself from the vector being walked. Their fWindow stays set, so each
    // still has the window forget it.
    std::vector<BView*> children;
    children.swap(fChildren);
    for (BView* child : children) {
        child->fParent = nullptr;
        child->fBitmap = nullptr;
        delete child;
    }
}

// --- tree ---

void BView::AddChild(BView* child, BView* before)
{
    // A child that already has a parent, window or bitmap is refused, since two owners would both
    // delete it.
    if (child == nullptr || child == this || child->fParent != nullptr || child->fWindow != nullptr ||
        child->fBitmap != nullptr)
        return;
    // A null `before`, or one that is not a child here, is not found: find gives end() and the
    // child goes last.
    auto at = std::find(fChildren.begin(), fChildren.end(), before);
    fChildren.insert(at, child);
    child->fParent = this;
    // The whole subtree gets its owner before the first hook runs, so AttachedToWindow finds
    // Window() set for every view below.
    if (fWindow != nullptr || fBitmap != nullptr) {
        child->SetOwner(fWindow, fBitmap);
        child->AttachedTree();
    }
    child->InvalidateInParent();
}

bool BView::RemoveChild(BView* child)
{
    auto it = std::find(fChildren.begin(), fChildren.end(), child);
    if (child == nullptr || it == fChildren.end())
        return false;
    // The order matters: the area is invalidated and the hooks run while the child still knows its
    // parent and window. After that it is unlinked, and the caller has to delete it.
    child->InvalidateInParent();
    if (child->fWindow != nullptr)
        child->DetachedTree();
    fChildren.erase(it);
    child->fParent = nullptr;
    child->SetOwner(nullptr, nullptr);
    return true;
}

bool BView::RemoveSelf()
{
    if (fParent != nullptr)
        return fParent->RemoveChild(this);
    if (fBitmap != nullptr)
        return fBitmap->RemoveChild(this);
    return false;
}

BView* BView::ChildAt(int32 index) const
{
    if (index < 0 || index >= CountChildren())
        return nullptr;
    return fChildren[index];
}

BView* BView::FindView(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    if (!fIsRoot && strcmp(Name(), name) == 0)
        return const_cast<BView*>(this);
    for (BView* child : fChildren)
        if (BView* found = child->FindView(name))
            return found;
    return nullptr;
}

void BView::SetOwner(BWindow* window, BBitmap* bitmap)
{
    // The old window must drop its focus, mouse and hover pointers to this view before fWindow is
    // overwritten, as nothing would lead back to it afterwards.
    if (fWindow != nullptr && window != fWindow)
        fWindow->fImpl->ForgetView(this);
    fWindow = window;
    fBitmap = bitmap;
    for (BView* child : fChildren)
        child->SetOwner(window, bitmap);
}

void BView::AttachedTree()
{
    // A focus wish made before there was a window is granted here, ahead of the hook, so
    // AttachedToWindow already sees IsFocus() true. In a bitmap the wish is kept.
    if (fWindow != nullptr && fWantsFocus) {
        fWantsFocus = false;
        MakeFocus(true);
    }
    AttachedToWindow();
    for (BView* child : fChildren)
        child->AttachedTree();
}

void BView::DetachedTree()
{
    // Children are told before their parent, the reverse of AttachedTree.
    for (BView* child : fChildren)
        child->DetachedTree();
    DetachedFromWindow();
}

// --- geometry ---

BRect BView::Bounds() const
{
    // The size comes from the frame, the position from the scroll origin: a frame (10, 10, 109,
    // 59) scrolled to (0, 30) has the bounds (0, 30, 99, 79).
    return BRect(fOrigin.x, fOrigin.y, fOrigin.x + fFrame.Width(), fOrigin.y + fFrame.Height());
}

void BView::MoveTo(BPoint leftTop)
{
    if (leftTop == fFrame.LeftTop())
        return;
    // Invalidated before and after the change, so that the parent repaints both the place left and
    // the place taken.
    InvalidateInParent();
    fFrame.OffsetTo(leftTop);
    InvalidateInParent();
    if (fFlags & B_FRAME_EVENTS)
        FrameMoved(leftTop);
}

void BView::MoveBy(float dx, float dy)
{
    MoveTo(BPoint(fFrame.left + dx, fFrame.top + dy));
}

void BView::ResizeTo(float width, float height)
{
    float dw = width - fFrame.Width();
    float dh = height - fFrame.Height();
    if (dw == 0 && dh == 0)
        return;
    InvalidateInParent();
    fFrame.right = fFrame.left + width;
    fFrame.bottom = fFrame.top + height;
    // Walks a copy of the list, because the frame hooks called on the way may add or remove
    // children. This view's own FrameResized comes after its children have been laid out.
    for (BView* child : std::vector<BView*>(fChildren))
        child->ParentResized(dw, dh);
    if (fFlags & B_FRAME_EVENTS)
        FrameResized(width, height);
    InvalidateInParent();
}

void BView::ResizeBy(float dx, float dy)
{
    ResizeTo(fFrame.Width() + dx, fFrame.Height() + dy);
}

// Shifts each edge of the frame by the part of the parent's growth that its nibble asks for. With
// dw = 20, left code 2 and right code 4 give shifts of 0 and 20, so the view widens by 20; with 4
// for both it moves by 20 and keeps its width.
void BView::ParentResized(float dw, float dh)
{
    // Each nibble names the parent edge a view edge keeps its distance to.
    auto shift = [dw, dh](uint32 code) -> float {
        switch (code) {
        case 3: return dh;     // parent's bottom
        case 4: return dw;     // parent's right
        case 5: return dw / 2; // parent's horizontal centre
        case 6: return dh / 2; // parent's vertical centre
        default: return 0;     // parent's top or left, or none
        }
    };
    uint32 topCode = (fResizingMode >> 12) & 0xf;
    uint32 leftCode = (fResizingMode >> 8) & 0xf;
    uint32 bottomCode = (fResizingMode >> 4) & 0xf;
    uint32 rightCode = fResizingMode & 0xf;
    float top = shift(topCode);
    float left = shift(leftCode);
    // A bottom or right nibble of 0 follows the opposite edge, which keeps the size. Treated as no
    // shift, it would stretch or squeeze a view whose top or left edge moves.
    float bottom = bottomCode != 0 ? shift(bottomCode) : top;
    float right = rightCode != 0 ? shift(rightCode) : left;
    BRect next(fFrame.left + left, fFrame.top + top, fFrame.right + right, fFrame.bottom + bottom);
    // A parent that shrinks a lot could turn the rectangle inside out: left 10 and right 30 with a
    // right shift of -50 would end at -20. The right edge stops at 10 instead.
    if (next.right < next.left)
        next.right = next.left;
    if (next.bottom < next.top)
        next.bottom = next.top;
    // MoveTo and ResizeTo do the invalidating, call the hooks and pass the change on to
    // grandchildren; each returns at once when nothing changed.
    MoveTo(next.LeftTop());
    ResizeTo(next.Width(), next.Height());
}

void BView::ScrollTo(BPoint where)
{
    if (where == fOrigin)
        return;
    // Set before the scroll bars are told, so a call back into ScrollTo with the same point ends
    // at the test above.
    fOrigin = where;
    if (fHScroll != nullptr)
        fHScroll->SyncValue(where.x);
    if (fVScroll != nullptr)
        fVScroll->SyncValue(where.y);
    Invalidate();
}

void BView::ScrollBy(float dx, float dy)
{
    ScrollTo(BPoint(fOrigin.x + dx, fOrigin.y + dy));
}

BScrollBar* BView::ScrollBar(orientation posture) const
{
    return posture == B_VERTICAL ? fVScroll : fHScroll;
}

void BView::Hide()
{
    if (fHidden)
        return;
    // The parent's area is invalidated, because Invalidate on a hidden view does nothing.
    InvalidateInParent();
    fHidden = true;
}

void BView::Show()
{
    if (!fHidden)
        return;
    fHidden = false;
    InvalidateInParent();
}

BPoint BView::ConvertToParent(BPoint p) const
{
    // Takes off the scroll origin and adds the frame's corner: y = 35 in a view scrolled to 30
    // with its frame top at 10 becomes 15 in the parent.
    return BPoint(p.x - fOrigin.x + fFrame.left, p.y - fOrigin.y + fFrame.top);
}

BPoint BView::ConvertFromParent(BPoint p) const
{
    return BPoint(p.x - fFrame.left + fOrigin.x, p.y - fFrame.top + fOrigin.y);
}

BPoint BView::ViewToTarget(BPoint p) const
{
    // Climbs to the view without a parent, whose frame lies in the coordinates of the window's
    // frame or of the bitmap.
    for (const BView* v = this; v != nullptr; v = v->fParent)
        p = v->ConvertToParent(p);
    return p;
}

BPoint BView::ConvertToWindow(BPoint p) const
{
    return ViewToTarget(p);
}

BRect BView::ConvertToWindow(BRect r) const
{
    return BRect(ViewToTarget(r.LeftTop()), ViewToTarget(r.RightBottom()));
}

BPoint BView::ConvertFromWindow(BPoint p) const
{
    // Parents can only be followed upwards, but the conversion goes from the outermost view
    // inwards, so the chain is collected first and walked backwards.
    std::vector<const BView*> chain;
    for (const BView* v = this; v != nullptr; v = v->fParent)
        chain.push_back(v);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        p = (*it)->ConvertFromParent(p);
    return p;
}

// Intersects the bounds of the view and its ancestors in target pixels. Views lying on top are not
// cut out. When a view on the way is hidden, *rect is left untouched.
bool BView::VisibleRect(PixelRect* rect) const
{
    // Half the int32 range is larger than any bitmap, yet right - left still fits an int32.
    PixelRect visible {INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2};
    for (const BView* v = this; v != nullptr; v = v->fParent) {
        if (v->fHidden)
            return false;
        BRect b = v->Bounds();
        BPoint lt = v->ViewToTarget(b.LeftTop());
        BPoint rb = v->ViewToTarget(b.RightBottom());
        visible = visible.Intersect(PixelRect {Px(lt.x), Px(lt.y), Px(rb.x), Px(rb.y)});
    }
    *rect = visible;
    return visible.IsValid();
}

// --- drawing ---

bool BView::GetTarget(Target* target) const
{
    BBitmap* bitmap = fWindow != nullptr ? fWindow->fImpl->pixels.get() : fBitmap;
    if (bitmap == nullptr || bitmap->Bits() == nullptr || bitmap->ColorSpace() != B_RGB32)
        return false;
    PixelRect clip;
    if (!VisibleRect(&clip))
        return false;
    // During a paint pass, drawing is held to the area being repainted, so Draw cannot change
    // pixels outside it.
    if (fWindow != nullptr && fWindow->fImpl->painting)
        clip = clip.Intersect(fWindow->fImpl->paintClip);
    // Edges are inclusive, hence the - 1. This keeps the clip inside the bitmap even where a view
    // reaches beyond it.
    clip = clip.Intersect(PixelRect {0, 0, bitmap->Width() - 1, bitmap->Height() - 1});
    if (!clip.IsValid())
        return false;
    target->bitmap = bitmap;
    target->clip = clip;
    return true;
}

void BView::DrewInto(const Target&)
{
    if (fWindow == nullptr)
        return;
    fWindow->fImpl->needsPresent = true;
    // The window's own thread presents before it next waits, and a paint pass is followed by a
    // present, so only another thread has to wake the loop.
    if (!fWindow->fImpl->painting && !OnThread(fWindow))
        fWindow->WakeUp();
}

void BView::SetFont(const BFont* font, uint32 mask)
{
    if (font == nullptr)
        return;
    if ((mask & B_FONT_ALL) == B_FONT_ALL) {
        fFont = *font;
        return;
    }
    if (mask & B_FONT_FAMILY_AND_STYLE)
        fFont.SetFamilyAndStyle(font->Family(), font->Style());
    // The height override belongs to the size: it is copied along or cleared, so that no override
    // from the old size stays behind.
    if (mask & B_FONT_SIZE) {
        fFont.SetSize(font->Size());
        font_height h;
        if (font->HasHeightOverride()) {
            font->GetHeight(&h);
            fFont.SetHeightOverride(h);
        } else {
            fFont.ClearHeightOverride();
        }
    }
}

void BView::GetFont(BFont* font) const
{
    if (font != nullptr)
        *font = fFont;
}

void BView::FillRect(BRect rect, const pattern& p)
{
    Target target;
    if (!rect.IsValid() || !GetTarget(&target))
        return;
    BPoint lt = ViewToTarget(rect.LeftTop());
    BPoint rb = ViewToTarget(rect.RightBottom());
    target.MakeCanvas().FillRect(PixelRect {Px(lt.x), Px(lt.y), Px(rb.x), Px(rb.y)}, p, fHigh, fLow, fMode);
    DrewInto(target);
}

void BView::StrokeRect(BRect rect, const pattern& p)
{
    if (!rect.IsValid())
        return;
    StrokeLine(rect.LeftTop(), rect.RightTop(), p);
    StrokeLine(rect.LeftBottom(), rect.RightBottom(), p);
    StrokeLine(rect.LeftTop(), rect.LeftBottom(), p);
    StrokeLine(rect.RightTop(), rect.RightBottom(), p);
}

void BView::StrokeLine(BPoint start, BPoint end, const pattern& p)
{
    Target target;
    if (!GetTarget(&target))
        return;
    BPoint a = ViewToTarget(start);
    BPoint b = ViewToTarget(end);
    int32 x0 = Px(a.x), y0 = Px(a.y), x1 = Px(b.x), y1 = Px(b.y);
    Canvas canvas = target.MakeCanvas();
    // Level, upright and single-pixel lines are one rectangle. FillRect takes ordered edges, while
    // the line may run in either direction, hence min and max.
    if (x0 == x1 || y0 == y1) {
        canvas.FillRect(PixelRect {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)}, p, fHigh,
                        fLow, fMode);
    } else {
        // Bresenham.
        int32 dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        int32 dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        // dy is kept negative, so err weighs both axes at once. From (0, 0) to (3, 1), dx = 3, dy
        // = -1 and err starts at 2; the pixels painted are (0, 0), (1, 0), (2, 1) and (3, 1), both
        // ends included.
        int32 err = dx + dy;
        for (;;) {
            canvas.FillRect(PixelRect {x0, y0, x0, y0}, p, fHigh, fLow, fMode);
            if (x0 == x1 && y0 == y1)
                break;
            int32 e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }
    DrewInto(target);
}

void BView::DrawBitmap(const BBitmap* bitmap, BPoint leftTop)
{
    Target target;
    if (bitmap == nullptr || bitmap->Bits() == nullptr || !GetTarget(&target))
        return;
    BPoint at = ViewToTarget(leftTop);
    Canvas canvas = target.MakeCanvas();
    const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
    if (bitmap->ColorSpace() == B_CMAP8)
        canvas.DrawCmap8(bits, bitmap->Width(), bitmap->Height(), bitmap->BytesPerRow(), Px(at.x), Px(at.y), fMode,
                         fViewColor);
    else if (bitmap->ColorSpace() == B_RGB32)
        canvas.DrawRgb32(bits, bitmap->Width(), bitmap->Height(), bitmap->BytesPerRow(), Px(at.x), Px(at.y));
    DrewInto(target);
}

void BView::DrawRun(const char* string, BPoint pen)
{
    Target target;
    if (!GetTarget(&target))
        return;
    int32 size = static_cast<int32>(fFont.RenderSize());
    BPoint at = ViewToTarget(pen);
    int32 x = Px(at.x);
    // Only as much of a long string as reaches past the clip is rendered
    // (and a few glyphs more, for those that lean back into it).
    std::string visible;
    // strnlen stops one byte past the limit, so this test costs the same however long the string
    // is.
    if (strnlen(string, kLongRun + 1) > kLongRun) {
        if (x > target.clip.right)
            return;
        // The width to cover runs from the pen to the clip's right edge, plus four times the size.
        // With the edge at 199, x = 100 and size 12 it is 148. The string is cut only at its end,
        // so a pen left of the clip makes the width larger.
        visible.assign(string, fFont.BytesToCover(string, static_cast<float>(target.clip.right - x + 1 + 4 * size)));
        string = visible.c_str();
    }
    std::shared_ptr<const FontEngine::Run> run = FontEngine::Get().Render(fFont.Family(), fFont.Style(), size, string);
    if (!run || run->width <= 0 || run->height <= 0)
        return;
    // The baseline row is the last row of glyphs without descenders.
    int32 y = Px(at.y) - run->ascent + 1;
    Canvas canvas = target.MakeCanvas();
    // The low colour is passed for both colours, so the solid pattern clears the box to it before
    // the glyphs are blended on top.
    if (fMode == B_OP_COPY)
        canvas.FillRect(PixelRect {x, y, x + run->width - 1, y + run->height - 1}, B_SOLID_HIGH, fLow, fLow, B_OP_COPY);
    canvas.BlendCoverage(run->coverage.data(), run->width, run->height, x, y, fHigh);
    DrewInto(target);
}

void BView::DrawString(const char* string, BPoint baseline, escapement_delta* delta)
{
    if (string == nullptr || *string == '\0')
        return;
    if (delta == nullptr || (delta->nonspace == 0 && delta->space == 0)) {
        DrawRun(string, baseline);
        return;
    }
    // Character by character, each advance widened by the delta.
    BPoint pen = baseline;
    const char* p = string;
    while (*p != '\0') {
        // Continuation bytes have the form 10xxxxxx, so the loop gathers one whole UTF-8
        // character: C3 A9 stays together. The closing zero byte is not of that form and ends it.
        const char* next = p + 1;
        while ((static_cast<unsigned char>(*next) & 0xc0) == 0x80)
            next++;
        std::string one(p, next);
        DrawRun(one.c_str(), pen);
        // A character 7 wide with nonspace = 2 moves the pen by 9. Only the plain one-byte space
        // takes delta->space.
        pen.x += fFont.StringWidth(one.c_str()) + (one == " " ? delta->space : delta->nonspace);
        p = next;
    }
}

void BView::Invalidate(BRect rect)
{
    if (fWindow == nullptr || !rect.IsValid())
        return;
    PixelRect visible;
    if (!VisibleRect(&visible))
        return;
    BPoint lt = ViewToTarget(rect.LeftTop());
    BPoint rb = ViewToTarget(rect.RightBottom());
    // One pixel is added on each side to cover rounding and edges, then the result is cut to the
    // visible part. Pixels 10 to 19 become 9 to 20.
    PixelRect r = PixelRect {Px(lt.x) - 1, Px(lt.y) - 1, Px(rb.x) + 1, Px(rb.y) + 1}.Intersect(visible);
    if (!r.IsValid())
        return;
    fWindow->fImpl->Invalidate(r);
    if (!OnThread(fWindow))
        fWindow->WakeUp();
}

void BView::Invalidate()
{
    Invalidate(Bounds());
}

void BView::InvalidateInParent()
{
    if (fParent != nullptr)
        fParent->Invalidate(fFrame);
}

// --- focus ---

void BView::MakeFocus(bool focus)
{
    if (fWindow == nullptr) {
        fWantsFocus = focus;
        return;
    }
    // A reference to the window's own pointer, so assigning to it moves the focus. The old and the
    // new holder are both invalidated, as they may draw focus differently. Giving up focus has no
    // effect on a view that does not hold it.
    BView*& current = fWindow->fImpl->focus;
    if (focus) {
        if (current != this) {
            BView* old = current;
            current = this;
            if (old != nullptr)
                old->Invalidate();
            Invalidate();
        }
    } else if (current == this) {
        current = nullptr;
        Invalidate();
    }
}

bool BView::IsFocus() const
{
    return fWindow != nullptr && fWindow->fImpl->focus == this;
}

uint32 BView::CurrentButtons() const
{
    return fWindow != nullptr ? fWindow->fImpl->buttons : 0;
}

// --- hooks ---

void BView::Draw(BRect) { }
void BView::MouseDown(BPoint) { }
void BView::MouseUp(BPoint) { }
void BView::MouseMoved(BPoint, uint32, const BMessage*) { }
void BView::KeyDown(const char*, int32) { }
void BView::FrameResized(float, float) { }
void BView::FrameMoved(BPoint) { }
void BView::AttachedToWindow() { }
void BView::DetachedFromWindow() { }
void BView::TargetedByScrollBar(BScrollBar*) { }

bool BView::WheelMoved(float dx, float dy)
{
    // Each axis goes to its own bar. The call stands before `|| used`, so the horizontal bar is
    // still asked after the vertical one took its part. If neither used it, the parent gets both
    // values, up to but not including the window's root view.
    bool used = false;
    if (dy != 0 && fVScroll != nullptr)
        used = fVScroll->WheelMoved(0, dy) || used;
    if (dx != 0 && fHScroll != nullptr)
        used = fHScroll->WheelMoved(dx, 0) || used;
    if (!used && fParent != nullptr && !fParent->fIsRoot)
        return fParent->WheelMoved(dx, dy);
    return used;
}
