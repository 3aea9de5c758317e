// BRect: a rectangle with inclusive edges. BRect(0, 0, 9, 4) covers 10 × 5
// pixels; Width() is right - left (9 there), IntegerWidth() the same rounded
// up to a whole number. A rectangle with right < left or bottom < top is
// not valid (the default one is (0, 0, -1, -1)).
#pragma once

#include <kit/interface/BPoint.h>
#include <kit/support/SupportDefs.h>

struct BRect {
    float left = 0;
    float top = 0;
    float right = -1;
    float bottom = -1;

    constexpr BRect() = default;
    constexpr BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) { }
    constexpr BRect(BPoint leftTop, BPoint rightBottom)
        : left(leftTop.x), top(leftTop.y), right(rightBottom.x), bottom(rightBottom.y)
    {
    }

    void Set(float l, float t, float r, float b)
    {
        left = l;
        top = t;
        right = r;
        bottom = b;
    }

    constexpr float Width() const { return right - left; }
    constexpr float Height() const { return bottom - top; }
    int32 IntegerWidth() const;  // ceil(Width())
    int32 IntegerHeight() const; // ceil(Height())
    constexpr bool IsValid() const { return left <= right && top <= bottom; }

    constexpr BPoint LeftTop() const { return {left, top}; }
    constexpr BPoint RightBottom() const { return {right, bottom}; }
    constexpr BPoint LeftBottom() const { return {left, bottom}; }
    constexpr BPoint RightTop() const { return {right, top}; }

    // In place, returning *this. InsetBy moves every edge inwards (negative
    // values grow the rectangle); OffsetBy moves it; OffsetTo moves its left
    // top corner to the point.
    BRect& InsetBy(float dx, float dy);
    BRect& InsetBy(BPoint d) { return InsetBy(d.x, d.y); }
    BRect& OffsetBy(float dx, float dy);
    BRect& OffsetBy(BPoint d) { return OffsetBy(d.x, d.y); }
    BRect& OffsetTo(float x, float y);
    BRect& OffsetTo(BPoint p) { return OffsetTo(p.x, p.y); }
    // Copies.
    BRect InsetByCopy(float dx, float dy) const;
    BRect OffsetByCopy(float dx, float dy) const;
    BRect OffsetToCopy(float x, float y) const;

    // Inclusive: the edges belong to the rectangle. Invalid rectangles
    // contain nothing and intersect nothing.
    bool Contains(BPoint p) const;
    bool Contains(const BRect& r) const;
    bool Intersects(const BRect& r) const;

    BRect operator&(const BRect& r) const; // intersection (invalid when none)
    BRect operator|(const BRect& r) const; // smallest rectangle holding both valid ones
    bool operator==(const BRect& r) const;
    bool operator!=(const BRect& r) const { return !(*this == r); }
};
