// BPoint: a point in a view's coordinate system (floats; pixel centres are
// at whole numbers).
#pragma once

// Holds an x/y pair as a plain value, starting at (0, 0), with component-wise arithmetic; the
// compound operators change the point in place and return it, so calls can be chained.
struct BPoint {
    float x = 0;
    float y = 0;

    constexpr BPoint() = default;
    constexpr BPoint(float px, float py) : x(px), y(py) { }

    void Set(float px, float py)
    {
        x = px;
        y = py;
    }

    constexpr BPoint operator+(const BPoint& o) const { return {x + o.x, y + o.y}; }
    constexpr BPoint operator-(const BPoint& o) const { return {x - o.x, y - o.y}; }
    BPoint& operator+=(const BPoint& o)
    {
        x += o.x;
        y += o.y;
        return *this;
    }
    BPoint& operator-=(const BPoint& o)
    {
        x -= o.x;
        y -= o.y;
        return *this;
    }
    // Compares exactly, with no tolerance, so coordinates that differ only by float rounding are
    // unequal.
    constexpr bool operator==(const BPoint& o) const { return x == o.x && y == o.y; }
    constexpr bool operator!=(const BPoint& o) const { return !(*this == o); }
};

constexpr BPoint B_ORIGIN(0, 0);
