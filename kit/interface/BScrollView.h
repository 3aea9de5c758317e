// BScrollView: wraps a target view with scroll bars and an optional border.
//
// The scroll view takes the target's place: its frame is the target's
// frame grown by the bars (B_V_SCROLL_BAR_WIDTH to the right,
// B_H_SCROLL_BAR_HEIGHT below) and by the border on every side (1 pixel
// plain, 2 fancy, 0 none); the target becomes its
// child and the bars target it. On resizing, the target and the bars are
// laid out again to fill the scroll view.
//
// Ownership: the scroll view owns the target (as its child) and the bars.
#pragma once

#include <kit/interface/BView.h>
#include <kit/interface/InterfaceDefs.h>

class BScrollBar;

class BScrollView : public BView {
public:
    // target must not have a parent yet (null makes an empty scroll view).
    BScrollView(const char* name, BView* target, uint32 resizingMode = B_FOLLOW_LEFT | B_FOLLOW_TOP, uint32 flags = 0,
                bool horizontal = false, bool vertical = false, border_style border = B_FANCY_BORDER);
    ~BScrollView() override;

    BScrollBar* ScrollBar(orientation posture) const;
    BView* Target() const { return fTarget; }
    border_style Border() const { return fBorder; }

    void Draw(BRect updateRect) override;
    void FrameResized(float newWidth, float newHeight) override;

private:
    void Layout();
    float BorderSize() const;

    BView* fTarget;
    BScrollBar* fHBar = nullptr;
    BScrollBar* fVBar = nullptr;
    border_style fBorder;
};
