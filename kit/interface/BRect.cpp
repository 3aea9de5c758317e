/*
 * Implements the out-of-line rectangle arithmetic: moving and resizing in place, copying variants
 * built on those, and tests and set operations that treat both edges as inside. Validity is
 * checked before the tests and set operations, never by the movers, which will shift or shrink a
 * rectangle into an invalid one without complaint.
 */
#include <kit/interface/BRect.h>

#include <algorithm>
#include <cmath>

int32 BRect::IntegerWidth() const
{
    return static_cast<int32>(std::ceil(Width()));
}

int32 BRect::IntegerHeight() const
{
    return static_cast<int32>(std::ceil(Height()));
}

BRect& BRect::InsetBy(float dx, float dy)
{
    left += dx;
    right -= dx;
    top += dy;
    bottom -= dy;
    return *this;
}

BRect& BRect::OffsetBy(float dx, float dy)
{
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
    return *this;
}

BRect& BRect::OffsetTo(float x, float y)
{
    // The far edges go first because Width() and Height() read the old left and top. Moving (2, 3,
    // 11, 7) to (0, 0) gives right 9 and bottom 4; with left set first, right would become 11.
    right = x + Width();
    bottom = y + Height();
    left = x;
    top = y;
    return *this;
}

BRect BRect::InsetByCopy(float dx, float dy) const
{
    BRect r = *this;
    return r.InsetBy(dx, dy);
}

BRect BRect::OffsetByCopy(float dx, float dy) const
{
    BRect r = *this;
    return r.OffsetBy(dx, dy);
}

BRect BRect::OffsetToCopy(float x, float y) const
{
    BRect r = *this;
    return r.OffsetTo(x, y);
}

bool BRect::Contains(BPoint p) const
{
    return IsValid() && p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
}

bool BRect::Contains(const BRect& r) const
{
    return IsValid() && r.IsValid() && r.left >= left && r.right <= right && r.top >= top && r.bottom <= bottom;
}

bool BRect::Intersects(const BRect& r) const
{
    return IsValid() && r.IsValid() && r.left <= right && r.right >= left && r.top <= bottom && r.bottom >= top;
}

BRect BRect::operator&(const BRect& r) const
{
    if (!Intersects(r))
        return BRect();
    return BRect(std::max(left, r.left), std::max(top, r.top), std::min(right, r.right), std::min(bottom, r.bottom));
}

BRect BRect::operator|(const BRect& r) const
{
    // An invalid operand is ignored, so a union can be accumulated starting from a default BRect.
    if (!IsValid())
        return r;
    if (!r.IsValid())
        return *this;
    return BRect(std::min(left, r.left), std::min(top, r.top), std::max(right, r.right), std::max(bottom, r.bottom));
}

bool BRect::operator==(const BRect& r) const
{
    return left == r.left && top == r.top && right == r.right && bottom == r.bottom;
}
