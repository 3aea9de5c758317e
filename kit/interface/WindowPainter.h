// WindowPainter: repaints part of a view tree into its window's
// off-screen frame: for every visible view touching the area, parents
// before children, fills the view colour and (B_WILL_DRAW) calls Draw with
// the part to paint. Drawing is clipped to that part while it runs.
#pragma once

#include <kit/interface/Canvas.h>

class BView;

class WindowPainter {
public:
    // painting and clip are the window's flags that BView's drawing calls
    // consult; they are set while the tree is painted and reset after.
    static void Paint(BView* root, const PixelRect& area, bool* painting, PixelRect* clip);

private:
    static void PaintView(BView* view, const PixelRect& area, PixelRect* clip);
};
