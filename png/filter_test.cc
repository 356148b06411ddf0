#include "png/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "png/test_util.h"

namespace png {
namespace {

using test::Bytes;
using test::ReferenceChoice;
using test::ReferenceFilter;
using test::ReferencePaeth;

Bytes applied(FilterType t, const Bytes& row, const Bytes& prev, size_t bpp) {
  Bytes out(row.size());
  ApplyFilter(t, row, prev, bpp, out);
  return out;
}

TEST(PaethPredictor, Ties) {
  static const struct {
    uint8_t A, B, C, Want;
    const char* Why;
  } kCases[] = {
      {100, 50, 60, 100, "a nearest"},
      {10, 30, 0, 30, "b nearest"},
      {10, 20, 15, 15, "c nearest"},
      {10, 25, 20, 10, "a and c tie: a"},
      {0, 30, 10, 30, "b and c tie: b"},
      {7, 7, 7, 7, "all equal"},
      {255, 0, 255, 0, "p = 0 at the low edge"},
      {0, 255, 0, 255, "p = 255 at the high edge"},
      {255, 255, 0, 255, "p = 510 beyond a byte"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(PaethPredictor(c.A, c.B, c.C), c.Want);
  }
}

TEST(PaethPredictor, MatchesDefinitionEverywhere) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const int got = PaethPredictor(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                       static_cast<uint8_t>(c));
        if (got != ReferencePaeth(a, b, c)) {
          FAIL() << "a=" << a << " b=" << b << " c=" << c << " got " << got;
        }
      }
    }
  }
}

// Hand-computed outputs for a two-byte pixel, with and without a row above.
TEST(ApplyFilter, HandValues) {
  const Bytes row = {15, 25, 5, 100, 200, 0};
  const Bytes prev = {10, 20, 30, 40, 250, 7};
  static const struct {
    FilterType Type;
    bool First;
    Bytes Want;
  } kCases[] = {
      {FilterType::kNone, false, {15, 25, 5, 100, 200, 0}},
      {FilterType::kSub, false, {15, 25, 246, 75, 195, 156}},
      {FilterType::kUp, false, {5, 5, 231, 60, 206, 249}},
      {FilterType::kAverage, false, {10, 15, 239, 68, 73, 203}},
      {FilterType::kPaeth, false, {5, 5, 231, 60, 206, 216}},
      {FilterType::kNone, true, {15, 25, 5, 100, 200, 0}},
      {FilterType::kSub, true, {15, 25, 246, 75, 195, 156}},
      {FilterType::kUp, true, {15, 25, 5, 100, 200, 0}},
      {FilterType::kAverage, true, {15, 25, 254, 88, 198, 206}},
      {FilterType::kPaeth, true, {15, 25, 246, 75, 195, 156}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.Type) << " first row "
                                      << c.First);
    EXPECT_EQ(applied(c.Type, row, c.First ? Bytes{} : prev, 2), c.Want);
  }
}

// Random rows, long enough to cross the blocks the costs are summed in, of
// every pixel width the encoder uses.
TEST(ApplyFilter, MatchesReferenceAndUnfilterInverts) {
  std::mt19937 rng(7);
  for (size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (size_t n : {size_t{1}, bpp, 3 * bpp + 1, size_t{1000}}) {
      Bytes row(n), prev(n);
      for (auto& v : row) v = static_cast<uint8_t>(rng());
      for (auto& v : prev) v = static_cast<uint8_t>(rng());
      for (int t = 0; t < 5; ++t) {
        for (bool first : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " n " << n << " type " << t
                                            << " first " << first);
          const Bytes& above = first ? Bytes{} : prev;
          Bytes out = applied(static_cast<FilterType>(t), row, above, bpp);
          EXPECT_EQ(out, ReferenceFilter(t, row, above, bpp));
          ASSERT_TRUE(Unfilter(static_cast<uint8_t>(t), out, above, bpp));
          EXPECT_EQ(out, row);
        }
      }
    }
  }
}

TEST(Unfilter, RejectsBadInput) {
  Bytes row = {1, 2, 3};
  const Bytes prev = {1, 2, 3};
  EXPECT_FALSE(Unfilter(5, row, prev, 1));
  EXPECT_FALSE(Unfilter(255, row, prev, 1));
  EXPECT_FALSE(Unfilter(2, row, Bytes{1, 2}, 1));
  EXPECT_TRUE(Unfilter(4, row, prev, 1));
}

TEST(ChooseFilter, HandCases) {
  static const struct {
    const char* Why;
    Bytes Row, Prev;
    size_t Bpp;
    FilterType Want;
  } kCases[] = {
      {"all zero: Up first, nothing beats 0", {0, 0, 0, 0}, {0, 0, 0, 0}, 1, FilterType::kUp},
      {"first row, all zero", {0, 0, 0}, {}, 1, FilterType::kUp},
      {"row equals the one above", {9, 80, 200, 3}, {9, 80, 200, 3}, 1, FilterType::kUp},
      // Without a row above Up equals None and Paeth equals Sub, so a ramp
      // goes to Paeth, which is tried before Sub.
      {"first-row ramp", {10, 20, 30, 40, 50}, {}, 1, FilterType::kPaeth},
      {"first row, Up ties None", {0x40, 0, 0, 0x40}, {}, 2, FilterType::kUp},
      // Signed costs: None 4, Sub 1, Paeth 127, Up 508, Average 257. Read as
      // unsigned bytes Paeth would win.
      {"bytes read as signed", {0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0x80, 0x80, 0x80}, 1,
       FilterType::kSub},
      // Every filter costs 20: the first tried stays.
      {"five-way tie keeps Up", {10, 10}, {0, 0}, 2, FilterType::kUp},
      // Each byte is the mean of its left and upper neighbours: Average gives 0.
      {"Average strictly best", {50, 75, 87, 93}, {100, 100, 100, 100}, 1, FilterType::kAverage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(ReferenceChoice(c.Row, c.Prev, c.Bpp), c.Want) << "case expectation wrong";
    EXPECT_EQ(ChooseFilter(c.Row, c.Prev, c.Bpp), c.Want);
  }
}

// Rows drawn from few values tie often; long rows exercise the early stop.
TEST(ChooseFilter, MatchesReferenceOnRandomRows) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t bpp = std::vector<size_t>{1, 2, 3, 4, 6, 8}[rng() % 6];
    const size_t n = (trial % 10 == 0) ? 700 + rng() % 600 : 1 + rng() % 24;
    const unsigned spread = std::vector<unsigned>{2, 3, 256}[rng() % 3];
    Bytes row(n), prev(trial % 7 == 0 ? 0 : n);
    for (auto& v : row) v = static_cast<uint8_t>(rng() % spread);
    for (auto& v : prev) v = static_cast<uint8_t>(rng() % spread);
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    ASSERT_EQ(ChooseFilter(row, prev, bpp), ReferenceChoice(row, prev, bpp));
  }
}

}  // namespace
}  // namespace png
