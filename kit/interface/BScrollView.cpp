/*
 * Wraps a target view in a frame with optional bars and keeps the three fitted together. The
 * constructor sizes itself from the target, adopts it as a child, creates the requested bars, lays
 * everything out and only then connects the bars. Later size changes run the same Layout again,
 * which derives each position from the current bounds. The scrolling itself passes between the
 * bars and the target without involving this class.
 */
#include <kit/interface/BScrollView.h>

#include <kit/interface/BScrollBar.h>

namespace {

constexpr rgb_color kFrameColor {216, 216, 216, 255};
constexpr rgb_color kBorderDark {120, 120, 120, 255};
constexpr rgb_color kBorderLight {248, 248, 248, 255};

BRect OuterFrame(BView* target, bool horizontal, bool vertical, float border)
{
    BRect frame = target != nullptr ? target->Frame() : BRect(0, 0, 0, 0);
    frame.InsetBy(-border, -border);
    if (vertical)
        frame.right += B_V_SCROLL_BAR_WIDTH;
    if (horizontal)
        frame.bottom += B_H_SCROLL_BAR_HEIGHT;
    return frame;
}

float BorderFor(border_style border)
{
    return border == B_PLAIN_BORDER ? 1 : border == B_FANCY_BORDER ? 2 : 0;
}

} // namespace

BScrollView::BScrollView(const char* name, BView* target, uint32 resizingMode, uint32 flags, bool horizontal,
                         bool vertical, border_style border)
    : BView(OuterFrame(target, horizontal, vertical, BorderFor(border)), name, resizingMode,
            flags | B_WILL_DRAW | B_FRAME_EVENTS),
      fTarget(target), fBorder(border)
{
    SetViewColor(kFrameColor);
    // The base class has already taken its frame from this view, so the scroll view keeps that
    // size even when the target is dropped.
    if (fTarget != nullptr && (fTarget->Parent() != nullptr || fTarget->Window() != nullptr))
        fTarget = nullptr; // already placed elsewhere: not ours to move
    if (fTarget != nullptr) {
        fTarget->MoveTo(BorderSize(), BorderSize());
        AddChild(fTarget);
    }
    if (vertical) {
        // The size is provisional; Layout sets the real one. The bar starts without a target
        // because the target does not have its final size yet.
        fVBar = new BScrollBar(BRect(0, 0, B_V_SCROLL_BAR_WIDTH - 1, 3 * B_V_SCROLL_BAR_WIDTH), "_VSB_", nullptr, 0, 0,
                               B_VERTICAL);
        AddChild(fVBar);
    }
    if (horizontal) {
        fHBar = new BScrollBar(BRect(0, 0, 3 * B_H_SCROLL_BAR_HEIGHT, B_H_SCROLL_BAR_HEIGHT - 1), "_HSB_", nullptr, 0,
                               0, B_HORIZONTAL);
        AddChild(fHBar);
    }
    Layout();
    // Connected after Layout, so the target's TargetedByScrollBar call sees the final geometry.
    if (fVBar != nullptr)
        fVBar->SetTarget(fTarget);
    if (fHBar != nullptr)
        fHBar->SetTarget(fTarget);
}

BScrollView::~BScrollView() = default;

BScrollBar* BScrollView::ScrollBar(orientation posture) const
{
    return posture == B_VERTICAL ? fVBar : fHBar;
}

float BScrollView::BorderSize() const
{
    return BorderFor(fBorder);
}

void BScrollView::Layout()
{
    BRect inner = Bounds();
    // Moves the rectangle to the origin so that any scroll offset in Bounds() does not shift the
    // children.
    inner.OffsetTo(0, 0);
    float border = BorderSize();
    inner.InsetBy(border, border);
    BRect target = inner;
    if (fVBar != nullptr)
        target.right -= B_V_SCROLL_BAR_WIDTH;
    if (fHBar != nullptr)
        target.bottom -= B_H_SCROLL_BAR_HEIGHT;
    // When the view is too small for its bars, the target shrinks to a single column or row
    // instead of getting an invalid frame.
    if (target.right < target.left)
        target.right = target.left;
    if (target.bottom < target.top)
        target.bottom = target.top;
    if (fTarget != nullptr) {
        fTarget->MoveTo(target.LeftTop());
        fTarget->ResizeTo(target.Width(), target.Height());
    }
    if (fVBar != nullptr) {
        fVBar->MoveTo(target.right + 1, inner.top);
        // Sizes are right minus left with inclusive edges, hence the extra 1: the bar starts one
        // pixel after the target and ends on inner.right. It stops at the target's bottom, leaving
        // the corner free when both bars exist.
        fVBar->ResizeTo(inner.right - target.right - 1, target.bottom - inner.top);
    }
    if (fHBar != nullptr) {
        fHBar->MoveTo(inner.left, target.bottom + 1);
        fHBar->ResizeTo(target.right - inner.left, inner.bottom - target.bottom - 1);
    }
    Invalidate();
}

void BScrollView::Draw(BRect)
{
    BRect b = Bounds();
    if (fBorder == B_PLAIN_BORDER) {
        SetHighColor(kBorderDark);
        StrokeRect(b);
    } else if (fBorder == B_FANCY_BORDER) {
        SetHighColor(kBorderDark);
        StrokeLine(b.LeftTop(), b.RightTop());
        StrokeLine(b.LeftTop(), b.LeftBottom());
        // Drawn after the dark lines, so the two corners they share come out light.
        SetHighColor(kBorderLight);
        StrokeLine(b.LeftBottom(), b.RightBottom());
        StrokeLine(b.RightTop(), b.RightBottom());
        BRect inner = b;
        inner.InsetBy(1, 1);
        SetHighColor(kBorderDark);
        StrokeRect(inner);
    }
    // The corner between the bars keeps the view colour, painted before Draw.
}

void BScrollView::FrameResized(float, float)
{
    Layout();
}
