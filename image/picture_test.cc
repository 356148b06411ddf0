/*
 * Checks how the picture kinds store and convert pixels, and how many bytes a rectangle needs. The
 * tests write with Set or SetIndex, then look at raw bytes through Pix or Row as well as at the
 * colour At returns, so a mistake in layout can't hide behind a matching one in reading. Two tests
 * walk a table of cases, with SCOPED_TRACE telling which one failed.
 */
#include "image/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace image {
namespace {

TEST(CanvasTest, NewCanvasIsAllZeroRowsTopToBottom) {
  Canvas c(Rectangle{0, 0, 3, 2});
  EXPECT_EQ(c.Stride(), 12u);
  ASSERT_EQ(c.Pix().size(), 24u);
  EXPECT_TRUE(std::all_of(c.Pix().begin(), c.Pix().end(), [](uint8_t b) { return b == 0; }));
  // Pixel (2, 1) starts at byte 1 * 12 + 2 * 4 = 20, and black differs from a new pixel only in
  // its alpha, byte 23.
  c.Set(2, 1, kBlack);
  // The last pixel of the last row.
  EXPECT_EQ(c.Pix()[20], 0);
  EXPECT_EQ(c.Pix()[23], 255);
  EXPECT_EQ(c.Row(1).data(), c.Pix().data() + 12);
}

TEST(CanvasTest, SetStoresHighBytesWithoutBlending) {
  Canvas c(Rectangle{0, 0, 2, 2});
  // Each channel has two different bytes, so storing the low one would show: 0xFEDC must leave
  // 0xFE.
  c.Set(1, 0, Color{0x1234, 0x5678, 0x9ABC, 0xFEDC});
  auto row = c.Row(0);
  EXPECT_EQ(row[4], 0x12);
  EXPECT_EQ(row[5], 0x56);
  EXPECT_EQ(row[6], 0x9A);
  EXPECT_EQ(row[7], 0xFE);
  // A transparent colour replaces the pixel; nothing is blended.
  c.Set(1, 0, kTransparent);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; }));
}

TEST(CanvasTest, BlackLandsAsOpaqueZero) {
  EXPECT_EQ(kBlack, (Color{0, 0, 0, 0xFFFF}));
  Canvas c(Rectangle{0, 0, 1, 1});
  c.Set(0, 0, kBlack);
  EXPECT_EQ(c.Pix()[0], 0);
  EXPECT_EQ(c.Pix()[1], 0);
  EXPECT_EQ(c.Pix()[2], 0);
  EXPECT_EQ(c.Pix()[3], 255);
  EXPECT_EQ(c.At(0, 0), (Color{0, 0, 0, 0xFFFF}));
}

TEST(CanvasTest, OutsideTheBoundsNothingHappens) {
  // Bounds that do not start at the origin: x0 and y0 are inside, x1 and y1 are not.
  Canvas c(Rectangle{-2, 3, 2, 5});
  // With y at kMin, y - Y0 would be kMin - 3 and overflow, so the bounds have to be tested before
  // any offset is worked out.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static const struct {
    int64_t x, y;
    bool inside;
  } kCases[] = {
      {-2, 3, true}, {1, 4, true},   {2, 3, false},    {-3, 3, false},
      {0, 2, false}, {0, 5, false},  {kMin, kMin, false}, {kMin, 3, false},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(testing::Message() << "(" << tc.x << ", " << tc.y << ")");
    Canvas fresh(c.Bounds());
    fresh.Set(tc.x, tc.y, kBlack);
    // Black sets just the alpha byte to 255, so this counts the pixels written anywhere in the
    // picture, stray ones included.
    const auto n = std::count(fresh.Pix().begin(), fresh.Pix().end(), 255);
    EXPECT_EQ(n, tc.inside ? 1 : 0);
    EXPECT_EQ(fresh.At(tc.x, tc.y).A, tc.inside ? 0xFFFF : 0);
  }
}

TEST(PictureTest, KindsConvertThroughColour) {
  const Color half{0x4000, 0x2000, 0x0000, 0x8000};  // premultiplied
  Nrgba8Image n8(Rectangle{0, 0, 1, 1});
  n8.Set(0, 0, half);
  EXPECT_EQ(n8.Pix()[0], 0x7F);  // 0x4000 * 0xFFFF / 0x8000 = 0x7FFF
  // 0x2000 * 0xFFFF / 0x8000 rounds down to 0x3FFF, whose high byte is kept.
  EXPECT_EQ(n8.Pix()[1], 0x3F);
  EXPECT_EQ(n8.Pix()[3], 0x80);

  Nrgba16Image n16(Rectangle{0, 0, 1, 1});
  n16.Set(0, 0, half);
  EXPECT_EQ(n16.Pix()[0], 0x7F);
  EXPECT_EQ(n16.Pix()[1], 0xFF);
  EXPECT_EQ(n16.Pix()[6], 0x80);

  Rgba16Image r16(Rectangle{0, 0, 1, 1});
  r16.Set(0, 0, half);
  // This kind stores premultiplied 16-bit channels as they are, so the round trip loses nothing.
  EXPECT_EQ(r16.At(0, 0), half);

  Gray16Image g16(Rectangle{0, 0, 1, 1});
  g16.Set(0, 0, Gray16(0xABCD));
  // The luma weights add up to 65536, so a grey keeps its exact level.
  EXPECT_EQ(g16.At(0, 0), Gray16(0xABCD));
  Gray8Image g8(Rectangle{0, 0, 1, 1});
  g8.Set(0, 0, Gray16(0xABCD));
  EXPECT_EQ(g8.Pix()[0], 0xAB);

  // Straight alpha 0 comes back as fully transparent.
  n8.Set(0, 0, kTransparent);
  EXPECT_EQ(n8.At(0, 0), kTransparent);
}

// RGB pictures hold three samples a pixel, 16-bit ones big-endian, and
// read as opaque; a colour with alpha lands as its premultiplied channels,
// as over black.
TEST(PictureTest, RgbKindsAreOpaque) {
  const Color half{0x4000, 0x2000, 0x1234, 0x8000};
  Rgb8Image r8(Rectangle{0, 0, 2, 1});
  EXPECT_EQ(r8.Stride(), 6u);
  r8.Set(1, 0, half);
  EXPECT_EQ(r8.Pix()[3], 0x40);
  EXPECT_EQ(r8.Pix()[4], 0x20);
  EXPECT_EQ(r8.Pix()[5], 0x12);
  // Reading widens a byte by 0x101, so 0x40 becomes 0x4040 and the low byte of 0x1234 is lost.
  EXPECT_EQ(r8.At(1, 0), (Color{0x4040, 0x2020, 0x1212, 0xFFFF}));
  EXPECT_EQ(r8.At(0, 0), kBlack);
  EXPECT_EQ(r8.At(2, 0), kBlack);

  Rgb16Image r16(Rectangle{0, 0, 1, 2});
  EXPECT_EQ(r16.Stride(), 6u);
  r16.Set(0, 1, half);
  EXPECT_EQ(r16.Pix()[6], 0x40);
  // Row 1 starts at byte 6 and blue at 4 within the pixel, so byte 11 is the low half of 0x1234.
  EXPECT_EQ(r16.Pix()[11], 0x34);
  EXPECT_EQ(r16.At(0, 1), (Color{0x4000, 0x2000, 0x1234, 0xFFFF}));
  EXPECT_EQ(r16.At(0, -1), kBlack);
}

TEST(PictureTest, PalettedIndicesAndLookups) {
  PalettedImage p(Rectangle{0, 0, 2, 1}, {Nrgba8{255, 0, 0, 255}});
  // SetIndex checks the position but not the palette, so index 5 is stored although there is one
  // entry.
  p.SetIndex(1, 0, 5);
  p.SetIndex(2, 0, 7);  // outside: ignored
  EXPECT_EQ(p.IndexAt(0, 0), 0);
  EXPECT_EQ(p.IndexAt(1, 0), 5);
  EXPECT_EQ(p.At(0, 0), (Color{0xFFFF, 0, 0, 0xFFFF}));
  EXPECT_EQ(p.At(1, 0), kTransparent);  // beyond the palette
}

TEST(PictureTest, PixelBytesRejectsOverflowAndIllFormedBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The square of 2^31 - 1 fits in a 64-bit size_t at one byte a pixel but not at eight. From kMin
  // to kMax even the width overflows int64_t, which must be caught before Width() is called.
  static const struct {
    Kind kind;
    Rectangle r;
    std::optional<size_t> want;
  } kCases[] = {
      {Kind::kRgba8, {0, 0, 500, 500}, 1'000'000},
      {Kind::kNrgba16, {0, 0, 3, 2}, 48},
      {Kind::kRgb8, {0, 0, 800, 600}, 1'440'000},
      {Kind::kRgb16, {0, 0, 3, 2}, 36},
      {Kind::kGray8, {0, 0, 0, 7}, 0},
      {Kind::kGray8, {1, 0, 0, 1}, std::nullopt},
      {Kind::kGray8, {0, 0, (int64_t{1} << 31) - 1, (int64_t{1} << 31) - 1},
       ((size_t{1} << 31) - 1) * ((size_t{1} << 31) - 1)},
      {Kind::kNrgba16, {0, 0, (int64_t{1} << 31) - 1, (int64_t{1} << 31) - 1}, std::nullopt},
      {Kind::kNrgba16, {0, 0, kMax, 1}, std::nullopt},
      {Kind::kGray8, {kMin, 0, kMax, 1}, std::nullopt},
      {Kind::kRgba16, {0, 0, int64_t{1} << 40, int64_t{1} << 40}, std::nullopt},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(testing::Message() << tc.r.X0 << "," << tc.r.Y0 << " " << tc.r.X1 << ","
                                    << tc.r.Y1);
    EXPECT_EQ(PixelBytes(tc.kind, tc.r), tc.want);
  }
}

}  // namespace
}  // namespace image
