/*
 * Checks a pen that walks over a canvas, from its starting state through turns, moves and
 * plotting. Tests place a tortlet on a zeroed canvas, drive it with Left, Right and Forward or by
 * setting its fields, then read back both its state and the pixels. The tortlet keeps a pointer to
 * the canvas, so the canvas is declared first and outlives it. Positions are compared with exact
 * equality, which pins the order of the floating-point operations as well as their result.
 */
#include "tortlet/tortlet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace tortlet {
namespace {

using image::Canvas;
using image::Rectangle;

// The pixels of c that are set, as (x, y), in row-major order.
std::vector<std::pair<int64_t, int64_t>> SetPixels(const Canvas& c) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t y = c.Bounds().Y0; y < c.Bounds().Y1; ++y) {
    for (int64_t x = c.Bounds().X0; x < c.Bounds().X1; ++x) {
      // Alpha is the test for a set pixel because opaque black has zero in its other channels and
      // would otherwise look untouched.
      if (c.At(x, y).A != 0) out.emplace_back(x, y);
    }
  }
  return out;
}

// Stricter than an empty SetPixels result: it reads the raw bytes, so a colour written with zero
// alpha is caught too.
bool AllZero(const Canvas& c) {
  for (uint8_t b : c.Pix()) {
    if (b != 0) return false;
  }
  return true;
}

TEST(TortletTest, NewTortletStartsAtHeadingZeroWithBlackPenDown) {
  Canvas c(Rectangle{0, 0, 500, 500});
  Tortlet t = NewTortlet(c, Position{250, 450});
  EXPECT_EQ(t.Image, &c);
  EXPECT_EQ(t.Pos.X, 250);
  EXPECT_EQ(t.Pos.Y, 450);
  EXPECT_EQ(t.Orientation, 0);
  EXPECT_TRUE(t.Pen);
  EXPECT_EQ(t.Color, (image::Color{0, 0, 0, 0xFFFF}));
  EXPECT_TRUE(AllZero(c));
}

TEST(TortletTest, ForwardPlotsBeforeEachStepInOrder) {
  // A canvas that records the order would need a hook; instead walk one step
  // at a time and check each new pixel.
  Canvas c(Rectangle{0, 0, 500, 500});
  Tortlet t = NewTortlet(c, Position{250, 450});
  const int64_t want[][2] = {{250, 450}, {250, 449}, {250, 448}, {250, 447}};
  // The first pixel wanted is the starting one, since a step plots where the pen stands and then
  // moves. Heading zero points up, so y falls by one each time.
  for (const auto& p : want) {
    EXPECT_EQ(c.At(p[0], p[1]).A, 0);
    t.Forward(1);
    EXPECT_EQ(c.At(p[0], p[1]), image::kBlack) << p[0] << "," << p[1];
  }
  EXPECT_EQ(SetPixels(c).size(), 4u);

  // The same walk in one call: same pixels, the pen exactly on (250, 446),
  // which is not plotted.
  Canvas d(Rectangle{0, 0, 500, 500});
  Tortlet u = NewTortlet(d, Position{250, 450});
  u.Forward(4);
  EXPECT_EQ(u.Pos.X, 250);
  EXPECT_EQ(u.Pos.Y, 446);
  EXPECT_EQ(SetPixels(d), SetPixels(c));
  EXPECT_EQ(d.At(250, 446).A, 0);
}

TEST(TortletTest, DistancesAreTruncated) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  static const struct {
    double dist;
    int steps;
  } kCases[] = {
      {3.9, 3}, {1.0, 1}, {0.99, 0}, {0.0, 0}, {-0.0, 0}, {-2.0, 0}, {-2.5, 0},
      {kNaN, 0}, {kInf, 0}, {-kInf, 0}, {0x1p63, 0}, {-0x1p63, 0}, {1e300, 0},
  };
  // The fraction is dropped, so 3.9 gives 3 steps. Negative, NaN and infinite distances give none,
  // and neither does 2^63, the first double above the int64_t range.
  for (const auto& tc : kCases) {
    SCOPED_TRACE(testing::Message() << "dist " << tc.dist);
    Canvas c(Rectangle{0, 0, 20, 20});
    Tortlet t = NewTortlet(c, Position{10, 15});
    t.Forward(tc.dist);
    EXPECT_EQ(t.Pos.X, 10);
    EXPECT_EQ(t.Pos.Y, 15 - tc.steps);
    EXPECT_EQ(t.Orientation, 0);
    EXPECT_EQ(SetPixels(c).size(), static_cast<size_t>(tc.steps));
  }
}

TEST(TortletTest, PenUpMovesWithoutPlotting) {
  Canvas c(Rectangle{0, 0, 500, 500});
  Tortlet t = NewTortlet(c, Position{250, 450});
  t.Pen = false;
  t.Forward(4);
  EXPECT_EQ(t.Pos.X, 250);
  EXPECT_EQ(t.Pos.Y, 446);
  EXPECT_TRUE(AllZero(c));
}

TEST(TortletTest, PixelIndicesTruncateTowardZero) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  static const struct {
    double x, y;
    bool plotted;
    int64_t px, py;
  } kCases[] = {
      {-0.5, 10, true, 0, 10},   {-1, 10, false, 0, 0},      {499.9, 10, true, 499, 10},
      {500, 10, false, 0, 0},    {10, -0.99, true, 10, 0},   {kNaN, 10, false, 0, 0},
      {10, 1e19, false, 0, 0},   {-1e19, 10, false, 0, 0},
  };
  // Truncation sends -0.5 to column 0, where rounding down would give -1 and lose the pixel. When
  // plotted is false, px and py are unused fillers.
  for (const auto& tc : kCases) {
    SCOPED_TRACE(testing::Message() << "(" << tc.x << ", " << tc.y << ")");
    Canvas c(Rectangle{0, 0, 500, 500});
    Tortlet t = NewTortlet(c, Position{tc.x, tc.y});
    t.Right(std::numbers::pi / 2);  // walk along x, away from the pixel
    t.Forward(1);
    const auto set = SetPixels(c);
    if (tc.plotted) {
      // Must be an ASSERT, because set[0] on an empty vector is undefined behaviour.
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(set[0], std::make_pair(tc.px, tc.py));
    } else {
      EXPECT_TRUE(set.empty());
    }
  }
}

TEST(TortletTest, OffCanvasStepsAreSkippedAndTheWalkGoesOn) {
  Canvas c(Rectangle{0, 0, 500, 500});
  Tortlet t = NewTortlet(c, Position{-1.5, 10});
  t.Right(std::numbers::pi / 2);
  t.Forward(4);  // x: -1.5 (off), -0.5 (0), 0.5 (0), 1.5 (1)
  // Four steps leave two pixels: the first falls at column -1 and is skipped, and the next two
  // share column 0.
  EXPECT_EQ(SetPixels(c), (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {1, 10}}));
}

TEST(TortletTest, QuarterTurnLandsExactlyOnTheNextColumn) {
  Canvas c(Rectangle{0, 0, 500, 500});
  Tortlet t = NewTortlet(c, Position{10, 10});
  t.Right(std::numbers::pi / 2);
  t.Forward(1);
  EXPECT_EQ(t.Pos.X, 11);
  // Doubles near 10 are about 1.8e-15 apart, so a change of 6e-17 vanishes. Starting at y = 0
  // would keep it and break the exact comparison.
  EXPECT_EQ(t.Pos.Y, 10);  // cos(pi/2) ~ 6e-17 is rounded away
  EXPECT_EQ(SetPixels(c), (std::vector<std::pair<int64_t, int64_t>>{{10, 10}}));
}

TEST(TortletTest, TurnsAreSingleAdditionsAndNeverReduced) {
  Canvas c(Rectangle{0, 0, 10, 10});
  const double r = 1.0471975511965979;
  Tortlet t = NewTortlet(c, Position{3, 4});
  t.Left(r);
  EXPECT_EQ(t.Orientation, -r);
  t.Right(r);
  EXPECT_EQ(t.Orientation, 0.0);

  Tortlet u = NewTortlet(c, Position{3, 4});
  // Built by the same four additions as the turns, so exact equality holds. A heading reduced
  // modulo a full turn would end near 0 instead of near 12.57.
  double want = 0;
  for (int i = 0; i < 4; ++i) {
    u.Right(std::numbers::pi);
    want = want + std::numbers::pi;
  }
  EXPECT_EQ(u.Orientation, want);
  EXPECT_NEAR(u.Orientation, 4 * std::numbers::pi, 1e-12);

  // Turning touches nothing else.
  EXPECT_EQ(u.Pos.X, 3);
  EXPECT_EQ(u.Pos.Y, 4);
  EXPECT_TRUE(u.Pen);
  EXPECT_EQ(u.Color, image::kBlack);
  EXPECT_TRUE(AllZero(c));
}

TEST(TortletTest, PositionIsCarriedByRepeatedAdditions) {
  // 0.1 added ten times is not 1.0; a product with the step count would be.
  Canvas c(Rectangle{0, 0, 10, 10});
  Tortlet t = NewTortlet(c, Position{0, 0});
  t.Pen = false;
  t.Orientation = std::asin(0.1);  // sin gives 0.1 up to rounding
  const double s = std::sin(t.Orientation);
  const double cs = std::cos(t.Orientation);
  double x = 0, y = 0;
  // Mirrors Forward's per-step arithmetic, with the sine and cosine computed once before the loop,
  // so rounding errors build up identically.
  for (int i = 0; i < 10; ++i) {
    x = s + x;
    y = (-cs) + y;
  }
  t.Forward(10);
  EXPECT_EQ(t.Pos.X, x);
  EXPECT_EQ(t.Pos.Y, y);
  ASSERT_NE(x, 10 * s) << "the fixture must tell a sum from a product";
}

TEST(TortletTest, ColourChangesWhatIsPlotted) {
  Canvas c(Rectangle{0, 0, 4, 4});
  Tortlet t = NewTortlet(c, Position{1, 3});
  t.Color = image::Color{0xFFFF, 0x8000, 0, 0xFFFF};
  t.Forward(1);
  // A pixel takes four bytes, so x = 1 starts at byte 4 of its row. Each 16-bit channel is stored
  // as its high byte: 0x8000 becomes 0x80.
  EXPECT_EQ(c.Row(3)[4], 0xFF);
  EXPECT_EQ(c.Row(3)[5], 0x80);
  EXPECT_EQ(c.Row(3)[7], 0xFF);
}

}  // namespace
}  // namespace tortlet
