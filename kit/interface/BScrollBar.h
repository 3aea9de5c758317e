// BScrollBar: a horizontal or vertical scroll bar that scrolls its target
// view. The value is the target's scroll position along the bar's axis,
// within [min, max]; the thumb's length shows the proportion of the data
// that is visible.
//
// Users: drag the thumb; click the track to page; click the arrow buttons
// at either end to step; the wheel steps three small steps per notch.
#pragma once

#include <kit/interface/BView.h>
#include <kit/interface/InterfaceDefs.h>

class BScrollBar : public BView {
public:
    // target may be null (SetTarget later). The bar does not own it.
    BScrollBar(BRect frame, const char* name, BView* target, float min, float max, orientation posture);
    ~BScrollBar() override; // stops targeting

    void SetTarget(BView* target);
    BView* Target() const { return fTarget; }
    orientation Orientation() const { return fOrientation; }

    // Clamped to the range; scrolls the target when the value changes.
    void SetValue(float value);
    float Value() const { return fValue; }
    // The value is clamped into the new range (scrolling the target).
    void SetRange(float min, float max);
    void GetRange(float* min, float* max) const;
    void SetProportion(float proportion); // 0 .. 1, visible / total
    float Proportion() const { return fProportion; }
    void SetSteps(float smallStep, float largeStep);
    void GetSteps(float* smallStep, float* largeStep) const;

    // Called after the value changed; the default scrolls the target.
    virtual void ValueChanged(float newValue);

    void Draw(BRect updateRect) override;
    void MouseDown(BPoint where) override;
    void MouseUp(BPoint where) override;
    void MouseMoved(BPoint where, uint32 transit, const BMessage* dragMessage) override;
    bool WheelMoved(float dx, float dy) override;

    // Geometry in the bar's own coordinates (for drawing and for tests).
    BRect ThumbFrame() const;
    BRect TrackFrame() const; // between the arrow buttons

private:
    friend class BView;
    void SyncValue(float value); // the target scrolled by itself
    float Along(BPoint p) const { return fOrientation == B_VERTICAL ? p.y : p.x; }

    BView* fTarget = nullptr;
    orientation fOrientation;
    float fMin;
    float fMax;
    float fValue;
    float fProportion = 0;
    float fSmallStep = 1;
    float fLargeStep = 10;
    bool fDragging = false;
    float fDragStartPos = 0;
    float fDragStartValue = 0;
};
