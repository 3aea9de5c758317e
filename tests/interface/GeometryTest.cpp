// BRect and BPoint: inclusive edges.
#include <kit/interface/BRect.h>

#include <gtest/gtest.h>

TEST(BRectTest, WidthsCountInclusiveEdges)
{
    // Covers 10 × 5 pixels, but the width is right minus left, so one less than the pixel count.
    BRect r(0, 0, 9, 4);
    EXPECT_FLOAT_EQ(r.Width(), 9);
    EXPECT_FLOAT_EQ(r.Height(), 4);
    EXPECT_EQ(r.IntegerWidth(), 9);
    EXPECT_EQ(r.IntegerHeight(), 4);
    EXPECT_EQ(BRect(0.5f, 0, 3.2f, 1).IntegerWidth(), 3); // 2.7 rounded up
    EXPECT_TRUE(r.IsValid());
    EXPECT_FALSE(BRect().IsValid());
    // A right edge one short of the left already makes a rectangle invalid, whatever its height.
    EXPECT_FALSE(BRect(5, 0, 4, 0).IsValid());
    EXPECT_TRUE(BRect(5, 5, 5, 5).IsValid()); // one pixel
}

TEST(BRectTest, ContainsTakesTheEdges)
{
    struct Case {
        BPoint p;
        bool inside;
    } cases[] = {
        {{0, 0}, true},      {{9, 4}, true},       {{9, 0}, true},     {{4.5f, 2}, true},
        {{9.01f, 2}, false}, {{-0.01f, 2}, false}, {{3, 4.5f}, false}, {{3, -1}, false},
    };
    BRect r(0, 0, 9, 4);
    for (const Case& c : cases)
        EXPECT_EQ(r.Contains(c.p), c.inside) << c.p.x << "," << c.p.y;
    EXPECT_TRUE(r.Contains(BRect(0, 0, 9, 4)));
    EXPECT_FALSE(r.Contains(BRect(0, 0, 10, 4)));
    EXPECT_FALSE(BRect().Contains(BPoint(0, 0)));
}

TEST(BRectTest, IntersectsSharesAnEdgePixel)
{
    BRect r(0, 0, 9, 9);
    EXPECT_TRUE(r.Intersects(BRect(9, 9, 20, 20)));  // corner pixel shared
    EXPECT_FALSE(r.Intersects(BRect(10, 0, 20, 9))); // touching, not sharing
    EXPECT_FALSE(r.Intersects(BRect()));
    // Takes the larger of the left and top edges and the smaller of the right and bottom ones: 5,
    // 0, 9 and 2.
    EXPECT_EQ(r & BRect(5, -3, 30, 2), BRect(5, 0, 9, 2));
    EXPECT_FALSE((r & BRect(10, 10, 11, 11)).IsValid());
    // The union is the box around both, including the gap between them.
    EXPECT_EQ(r | BRect(20, 20, 21, 22), BRect(0, 0, 21, 22));
    // An invalid rectangle adds nothing to a union; its edges must not leak into the result.
    EXPECT_EQ(BRect() | r, r);
}

TEST(BRectTest, InsetAndOffsetMoveEdges)
{
    BRect r(0, 0, 300, 150);
    r.right -= 14;
    r.bottom -= 14;
    EXPECT_EQ(r, BRect(0, 0, 286, 136));
    // Each edge moves inwards: 0 + 2, 0 + 3, 10 - 2, 10 - 3. Negative amounts grow the rectangle.
    EXPECT_EQ(BRect(0, 0, 10, 10).InsetBy(2, 3), BRect(2, 3, 8, 7));
    EXPECT_EQ(BRect(0, 0, 10, 10).InsetBy(-1, -1), BRect(-1, -1, 11, 11));
    EXPECT_EQ(BRect(1, 2, 3, 4).OffsetBy(10, 20), BRect(11, 22, 13, 24));
    // Moves the top left corner to the point and keeps the width of 2 and height of 3.
    EXPECT_EQ(BRect(1, 2, 3, 5).OffsetTo(0, 0), BRect(0, 0, 2, 3));
    BRect original(1, 1, 2, 2);
    EXPECT_EQ(original.OffsetByCopy(1, 1), BRect(2, 2, 3, 3));
    EXPECT_EQ(original, BRect(1, 1, 2, 2));
}
