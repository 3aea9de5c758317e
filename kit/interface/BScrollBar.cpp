/*
 * Turns clicks, drags and wheel turns into a clamped value and scrolls the target view to it. User
 * input goes through SetValue, which calls ValueChanged only on a real change, and that scrolls
 * the target; SyncValue is the way back, recording a position the target already has. The bar and
 * its target point at each other, and SetTarget keeps both links in step. Drawing and hit testing
 * share TrackFrame and ThumbFrame, so what is seen is what can be clicked.
 */
#include <kit/interface/BScrollBar.h>

#include <algorithm>

namespace {

constexpr rgb_color kTrack {224, 224, 224, 255};
constexpr rgb_color kThumb {184, 184, 184, 255};
constexpr rgb_color kThumbEdge {136, 136, 136, 255};
constexpr rgb_color kButton {208, 208, 208, 255};
constexpr rgb_color kEdge {152, 152, 152, 255};
constexpr rgb_color kArrow {64, 64, 64, 255};
constexpr float kMinThumb = 10;
constexpr float kWheelSteps = 3;

} // namespace

BScrollBar::BScrollBar(BRect frame, const char* name, BView* target, float min, float max, orientation posture)
    : BView(frame, name,
            posture == B_VERTICAL ? (B_FOLLOW_TOP_BOTTOM | B_FOLLOW_RIGHT) : (B_FOLLOW_LEFT_RIGHT | B_FOLLOW_BOTTOM),
            B_WILL_DRAW | B_FRAME_EVENTS),
      fOrientation(posture), fMin(min), fMax(std::max(min, max)), fValue(min)
{
    SetViewColor(kTrack);
    SetTarget(target);
}

BScrollBar::~BScrollBar()
{
    // Clears the target's pointer to this bar, which would otherwise outlive it.
    SetTarget(nullptr);
}

void BScrollBar::SetTarget(BView* target)
{
    if (target == fTarget)
        return;
    if (fTarget != nullptr) {
        // Each view has one slot per axis. It is cleared only if it still names this bar, since
        // another bar may have taken it over.
        BScrollBar*& slot = fOrientation == B_VERTICAL ? fTarget->fVScroll : fTarget->fHScroll;
        if (slot == this)
            slot = nullptr;
        BView* old = fTarget;
        // Unlinked before the callback, so the old target is told when neither side refers to the
        // other any more.
        fTarget = nullptr;
        old->TargetedByScrollBar(nullptr);
    }
    fTarget = target;
    if (target != nullptr) {
        BScrollBar*& slot = fOrientation == B_VERTICAL ? target->fVScroll : target->fHScroll;
        // A bar displaced from the slot just loses its target; the view hears only of the new bar,
        // through the call below.
        if (slot != nullptr && slot != this)
            slot->fTarget = nullptr;
        slot = this;
        // Adopts the view's current scroll position, so attaching a bar does not itself scroll the
        // view.
        SyncValue(fOrientation == B_VERTICAL ? target->Bounds().top : target->Bounds().left);
        target->TargetedByScrollBar(this);
    }
}

void BScrollBar::SetValue(float value)
{
    // std::clamp needs fMin <= fMax, which the constructor and SetRange guarantee by raising max
    // to at least min.
    value = std::clamp(value, fMin, fMax);
    if (value == fValue)
        return;
    fValue = value;
    Invalidate();
    ValueChanged(value);
}

void BScrollBar::SyncValue(float value)
{
    if (value == fValue)
        return;
    // ValueChanged is left out on purpose: the target is already at this position and must not be
    // scrolled again.
    fValue = value;
    Invalidate();
}

void BScrollBar::SetRange(float min, float max)
{
    fMin = min;
    fMax = std::max(min, max);
    Invalidate();
    // Uses the range just stored. With value 80, a new range of 0 to 50 gives 50 and scrolls the
    // target there; a value still inside the range causes no scrolling.
    float clamped = std::clamp(fValue, fMin, fMax);
    if (clamped != fValue) {
        fValue = clamped;
        ValueChanged(clamped);
    }
}

void BScrollBar::GetRange(float* min, float* max) const
{
    if (min != nullptr)
        *min = fMin;
    if (max != nullptr)
        *max = fMax;
}

void BScrollBar::SetProportion(float proportion)
{
    proportion = std::clamp(proportion, 0.0f, 1.0f);
    if (proportion == fProportion)
        return;
    fProportion = proportion;
    Invalidate();
}

void BScrollBar::SetSteps(float smallStep, float largeStep)
{
    // Negative steps become 0, so an arrow or page click can never move the opposite way.
    fSmallStep = std::max(0.0f, smallStep);
    fLargeStep = std::max(0.0f, largeStep);
}

void BScrollBar::GetSteps(float* smallStep, float* largeStep) const
{
    if (smallStep != nullptr)
        *smallStep = fSmallStep;
    if (largeStep != nullptr)
        *largeStep = fLargeStep;
}

void BScrollBar::ValueChanged(float newValue)
{
    if (fTarget == nullptr)
        return;
    // The current bounds supply the other axis, so this bar leaves the sideways or vertical
    // position alone.
    BRect b = fTarget->Bounds();
    if (fOrientation == B_VERTICAL)
        fTarget->ScrollTo(b.left, newValue);
    else
        fTarget->ScrollTo(newValue, b.top);
}

BRect BScrollBar::TrackFrame() const
{
    BRect b = Bounds();
    float thickness = fOrientation == B_VERTICAL ? b.Width() + 1 : b.Height() + 1;
    float length = fOrientation == B_VERTICAL ? b.Height() + 1 : b.Width() + 1;
    // Buttons are square and appear only if the track keeps at least one thickness between them. A
    // vertical bar 14 wide and 100 long gets 14-pixel buttons and a track from 14 to 85; below a
    // length of 42 the track fills the bar.
    float button = length >= 3 * thickness ? thickness : 0;
    if (fOrientation == B_VERTICAL)
        return BRect(b.left, b.top + button, b.right, b.bottom - button);
    return BRect(b.left + button, b.top, b.right - button, b.bottom);
}

BRect BScrollBar::ThumbFrame() const
{
    BRect track = TrackFrame();
    float trackLength = (fOrientation == B_VERTICAL ? track.Height() : track.Width()) + 1;
    float range = fMax - fMin;
    // An empty range gives a thumb as long as the track and avoids dividing by zero below.
    // Otherwise the length is proportional, at least kMinThumb, but never longer than the track.
    // With a 72-pixel track starting at 14, proportion 0.25 and value 100 in 0 to 200, the thumb
    // is 18 long, its offset is 0.5 * 54 = 27, and it covers 41 to 58.
    float thumb = range <= 0 ? trackLength : std::max(kMinThumb, trackLength * fProportion);
    thumb = std::min(thumb, trackLength);
    float offset = range <= 0 ? 0 : (fValue - fMin) / range * (trackLength - thumb);
    if (fOrientation == B_VERTICAL)
        return BRect(track.left, track.top + offset, track.right, track.top + offset + thumb - 1);
    return BRect(track.left + offset, track.top, track.left + offset + thumb - 1, track.bottom);
}

void BScrollBar::Draw(BRect)
{
    BRect b = Bounds();
    BRect track = TrackFrame();
    SetDrawingMode(B_OP_COPY);
    SetHighColor(kTrack);
    FillRect(track);

    // Arrow buttons, each with a small triangle pointing outwards.
    auto button = [this](BRect r, int direction) {
        SetHighColor(kButton);
        FillRect(r);
        SetHighColor(kEdge);
        StrokeRect(r);
        SetHighColor(kArrow);
        float cx = (r.left + r.right) / 2;
        float cy = (r.top + r.bottom) / 2;
        // Four parallel lines, 1, 3, 5 and 7 pixels long, build the triangle from its tip to its
        // base.
        for (int i = 0; i < 4; i++) {
            float d = static_cast<float>(i);
            switch (direction) {
            case 0: StrokeLine(BPoint(cx - d, cy - 2 + d), BPoint(cx + d, cy - 2 + d)); break;  // up
            case 1: StrokeLine(BPoint(cx - d, cy + 2 - d), BPoint(cx + d, cy + 2 - d)); break;  // down
            case 2: StrokeLine(BPoint(cx - 2 + d, cy - d), BPoint(cx - 2 + d, cy + d)); break;  // left
            default: StrokeLine(BPoint(cx + 2 - d, cy - d), BPoint(cx + 2 - d, cy + d)); break; // right
            }
        }
    };
    if (fOrientation == B_VERTICAL) {
        // The track starts inside the bounds only when TrackFrame made room for buttons.
        if (track.top > b.top) {
            button(BRect(b.left, b.top, b.right, track.top - 1), 0);
            button(BRect(b.left, track.bottom + 1, b.right, b.bottom), 1);
        }
    } else if (track.left > b.left) {
        button(BRect(b.left, b.top, track.left - 1, b.bottom), 2);
        button(BRect(track.right + 1, b.top, b.right, b.bottom), 3);
    }

    if (fMax > fMin) {
        BRect thumb = ThumbFrame();
        SetHighColor(kThumb);
        FillRect(thumb);
        SetHighColor(kThumbEdge);
        StrokeRect(thumb);
    }
}

void BScrollBar::MouseDown(BPoint where)
{
    BRect track = TrackFrame();
    float pos = Along(where);
    float trackStart = Along(track.LeftTop());
    float trackEnd = Along(track.RightBottom());
    if (pos < trackStart) {
        SetValue(fValue - fSmallStep);
        return;
    }
    if (pos > trackEnd) {
        SetValue(fValue + fSmallStep);
        return;
    }
    BRect thumb = ThumbFrame();
    if (pos < Along(thumb.LeftTop())) {
        SetValue(fValue - fLargeStep);
    } else if (pos > Along(thumb.RightBottom())) {
        SetValue(fValue + fLargeStep);
    } else {
        // Remembers where the drag began; MouseMoved works from this pair, not from the previous
        // move.
        fDragging = true;
        fDragStartPos = pos;
        fDragStartValue = fValue;
    }
}

void BScrollBar::MouseUp(BPoint)
{
    fDragging = false;
}

void BScrollBar::MouseMoved(BPoint where, uint32, const BMessage*)
{
    if (!fDragging)
        return;
    BRect track = TrackFrame();
    BRect thumb = ThumbFrame();
    float trackLength = fOrientation == B_VERTICAL ? track.Height() : track.Width();
    float thumbLength = fOrientation == B_VERTICAL ? thumb.Height() : thumb.Width();
    // Both lengths are one short of their pixel counts, so the difference is exact. It is 0 when
    // the thumb fills the track, leaving nothing to divide by.
    float travel = trackLength - thumbLength;
    if (travel <= 0)
        return;
    // The inverse of the offset in ThumbFrame: with 54 pixels of travel and a range of 200,
    // dragging 27 pixels adds 100. Working from the start value keeps clamping errors from adding
    // up when the pointer overshoots an end and returns.
    SetValue(fDragStartValue + (Along(where) - fDragStartPos) * (fMax - fMin) / travel);
}

bool BScrollBar::WheelMoved(float dx, float dy)
{
    // The bar's own axis wins; the other delta is used only when that is 0, so a vertical wheel
    // can also move a horizontal bar.
    float d = fOrientation == B_VERTICAL ? (dy != 0 ? dy : dx) : (dx != 0 ? dx : dy);
    if (d == 0 || fMax <= fMin)
        return false;
    SetValue(fValue + d * kWheelSteps * fSmallStep);
    return true;
}
