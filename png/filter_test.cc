#include "png/filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "png/test_util.h"

namespace png {
namespace {

using test::Bytes;
using test::ReferenceChoice;
using test::ReferenceFilter;
using test::ReferencePaeth;

Bytes randomBytes(size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& v : out) v = static_cast<uint8_t>(rng());
  return out;
}

// Calls f(type, above) for every filter type, with prev above and with no
// row above (the first row).
template <class F>
void eachTypeAndAbove(const Bytes& prev, F f) {
  for (int t = 0; t < 5; ++t) {
    for (bool first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << t << " first " << first);
      f(t, first ? Bytes{} : prev);
    }
  }
}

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
      const Bytes row = randomBytes(n, rng);
      const Bytes prev = randomBytes(n, rng);
      SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " n " << n);
      eachTypeAndAbove(prev, [&](int t, const Bytes& above) {
        Bytes out = applied(static_cast<FilterType>(t), row, above, bpp);
        EXPECT_EQ(out, ReferenceFilter(t, row, above, bpp));
        ASSERT_TRUE(Unfilter(static_cast<uint8_t>(t), out, above, bpp));
        EXPECT_EQ(out, row);
      });
    }
  }
}

// Every pixel width, the specialised ones and two others, every filter,
// with and without a row above, at every length up to a few pixels past
// the eight-byte steps of the fast loops and at one long length. The
// filtered bytes are random, not made by ApplyFilter, so that the
// comparison is with the definition alone.
TEST(Unfilter, MatchesReferenceForEveryWidthAndFilter) {
  std::mt19937 rng(5);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {999, 1000, 1001});
  for (size_t bpp = 1; bpp <= 8; ++bpp) {
    for (size_t n : lengths) {
      const Bytes filtered = randomBytes(n, rng);
      const Bytes prev = randomBytes(n, rng);
      SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " n " << n);
      eachTypeAndAbove(prev, [&](int t, const Bytes& above) {
        Bytes row = filtered;
        ASSERT_TRUE(Unfilter(static_cast<uint8_t>(t), row, above, bpp));
        ASSERT_EQ(row, test::ReferenceUnfilter(t, filtered, above, bpp));
      });
    }
  }
}

// Runs of rows, Paeth among others in every order and run length, with
// and without a row above, unfiltered together and one by one.
TEST(UnfilterRows, MatchesUnfilterRowByRow) {
  std::mt19937 rng(11);
  for (size_t bpp = 1; bpp <= 8; ++bpp) {
    for (size_t line : {size_t{1}, bpp, size_t{7}, 2 * bpp + 1, size_t{8}, size_t{24}, size_t{601}}) {
      for (int trial = 0; trial < 20; ++trial) {
        const size_t rows = 1 + rng() % 26;
        // and up to two bytes after the last whole row
        Bytes data = randomBytes(rows * (line + 1) + static_cast<size_t>(trial % 3) % (line + 1), rng);
        for (size_t y = 0; y < rows; ++y) {
          data[y * (line + 1)] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 5 : 4);
        }
        const Bytes prev = randomBytes(trial % 4 == 0 ? 0 : line, rng);
        SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " line " << line << " trial "
                                          << trial);
        Bytes want = data;
        std::span<const uint8_t> above = prev;
        for (size_t y = 0; y < rows; ++y) {
          const std::span<uint8_t> row(want.data() + y * (line + 1) + 1, line);
          ASSERT_TRUE(Unfilter(want[y * (line + 1)], row, above, bpp));
          above = row;
        }
        Bytes got = data;
        ASSERT_TRUE(UnfilterRows(got, line, prev, bpp));
        ASSERT_EQ(got, want);
      }
    }
  }
}

// Runs of rows that all use Paeth, which are undone several rows at a time
// (pixels of up to four bytes four rows to a register, up to twelve rows),
// reading each row's next pixel ahead and storing whole words that run into
// it: against the definition row by row, for every pixel width, at every
// length up to a few words and at long ones, runs of one to twenty-five
// rows, with the bytes after the last row left alone.
TEST(UnfilterRows, PaethRunsMatchDefinition) {
  std::mt19937 rng(23);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {999, 1000, 1001});
  for (size_t bpp = 1; bpp <= 8; ++bpp) {
    for (size_t line : lengths) {
      for (size_t rows = 1; rows <= 25; ++rows) {
        SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " line " << line << " rows "
                                          << rows);
        // and up to three bytes after the last whole row
        Bytes data = randomBytes(rows * (line + 1) + std::min<size_t>(3, line), rng);
        for (size_t y = 0; y < rows; ++y) data[y * (line + 1)] = 4;
        const Bytes prev = randomBytes(line, rng);
        Bytes want = data;
        Bytes above = prev;
        for (size_t y = 0; y < rows; ++y) {
          const size_t at = y * (line + 1) + 1;
          const Bytes raw = test::ReferenceUnfilter(
              4, Bytes(data.begin() + long(at), data.begin() + long(at + line)), above, bpp);
          std::copy(raw.begin(), raw.end(), want.begin() + long(at));
          above = raw;
        }
        Bytes got = data;
        ASSERT_TRUE(UnfilterRows(got, line, prev, bpp));
        ASSERT_EQ(got, want);
      }
    }
  }
}

TEST(UnfilterRows, RejectsBadInput) {
  Bytes rows = {4, 1, 2, 3, 5, 1, 2, 3};
  EXPECT_FALSE(UnfilterRows(rows, 3, Bytes{1, 2, 3}, 1));
  rows = {4, 1, 2, 3, 4, 1, 2, 3};
  EXPECT_FALSE(UnfilterRows(rows, 3, Bytes{1, 2}, 1));
  EXPECT_TRUE(UnfilterRows(rows, 3, Bytes{1, 2, 3}, 1));
}

// Bytes at the ends of the range, where the predictor's sums leave a byte.
TEST(Unfilter, ExtremeBytes) {
  for (size_t bpp : {1u, 3u, 4u, 8u}) {
    for (uint8_t fill : {uint8_t{0}, uint8_t{1}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      for (int t = 0; t < 5; ++t) {
        SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " fill " << int{fill} << " type "
                                          << t);
        const Bytes filtered(64, fill);
        Bytes prev(64);
        for (size_t i = 0; i < prev.size(); ++i) prev[i] = (i / bpp) % 2 ? 0xFF : 0x00;
        Bytes row = filtered;
        ASSERT_TRUE(Unfilter(static_cast<uint8_t>(t), row, prev, bpp));
        EXPECT_EQ(row, test::ReferenceUnfilter(t, filtered, prev, bpp));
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

// A row of n bytes and the row above it (none in every fifth trial), drawn
// from few values (so that filters tie) or from all, and in every third
// trial zero but for a stretch (the window the costs are taken over).
std::pair<Bytes, Bytes> randomRows(std::mt19937& rng, int trial, size_t n) {
  const unsigned spread = std::vector<unsigned>{2, 3, 256}[rng() % 3];
  Bytes row(n), prev(trial % 5 == 0 ? 0 : n);
  for (auto& v : row) v = static_cast<uint8_t>(rng() % spread);
  for (auto& v : prev) v = static_cast<uint8_t>(rng() % spread);
  if (trial % 3 == 0 && n > 0) {
    const size_t from = rng() % n;
    const size_t to = from + rng() % (n - from + 1);
    for (size_t i = 0; i < n; ++i) {
      if (i < from || i >= to) {
        row[i] = 0;
        if (!prev.empty()) prev[i] = 0;
      }
    }
  }
  // Now and then the row above is the same row, inside zeros or not.
  if (trial % 7 == 0 && !prev.empty()) prev = row;
  return {std::move(row), std::move(prev)};
}

// The costs of the plain definitions: each filter's output bytes, each read
// as a signed byte, their absolute values summed.
std::array<uint64_t, 5> referenceCosts(const Bytes& row, const Bytes& prev, size_t bpp) {
  std::array<uint64_t, 5> out{};
  for (int t = 0; t < 5; ++t) {
    for (uint8_t v : ReferenceFilter(t, row, prev, bpp)) {
      out[static_cast<size_t>(t)] += static_cast<uint64_t>(std::abs(static_cast<int8_t>(v)));
    }
  }
  return out;
}

// The five sums, made in one pass, against each filter's definition on its
// own: random rows of every pixel width, from few values (equal sums, and
// so ties among the filters, are common) or from all, at lengths on both
// sides of the vector steps and long ones, zero but for a stretch (the
// window the sums are taken over), with and without a row above.
TEST(FilterCosts, MatchDefinitionOnRandomRows) {
  std::mt19937 rng(19);
  int ties = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const size_t bpp = 1 + rng() % 8;
    const size_t n = (trial % 8 == 0) ? 500 + rng() % 1600 : rng() % 80;
    const auto [row, prev] = randomRows(rng, trial, n);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " bpp " << bpp << " n " << n);
    const std::array<uint64_t, 5> want = referenceCosts(row, prev, bpp);
    ASSERT_EQ(FilterCosts(row, prev, bpp), want);
    if (std::set<uint64_t>(want.begin(), want.end()).size() < 5) ++ties;
  }
  EXPECT_GT(ties, 1000) << "the rows should tie often";
}

// The sums' Paeth predictor, for every (a, b, c): with the raw byte made
// equal to the defined prediction, Paeth's output byte is zero exactly
// when the predictor agrees. Each row has 256 of the triples after a first
// pixel of 256 bytes (whose left neighbours are zero), so that they pass
// through the vector loops; the output bytes are checked too.
TEST(FilterCosts, PaethMatchesDefinitionEverywhere) {
  constexpr size_t kBpp = 256;
  Bytes row(2 * kBpp), prev(2 * kBpp), out(2 * kBpp);
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      uint64_t head = 0;
      for (size_t b = 0; b < kBpp; ++b) {
        row[b] = static_cast<uint8_t>(a);
        prev[b] = static_cast<uint8_t>(c);
        prev[kBpp + b] = static_cast<uint8_t>(b);
        row[kBpp + b] = static_cast<uint8_t>(ReferencePaeth(a, static_cast<int>(b), c));
        // The first pixel: the predictor is b, here c.
        head += static_cast<uint64_t>(std::abs(static_cast<int8_t>(a - c)));
      }
      ASSERT_EQ(FilterCosts(row, prev, kBpp)[4], head) << "a=" << a << " c=" << c;
      ApplyFilter(FilterType::kPaeth, row, prev, kBpp, out);
      ASSERT_EQ(out, ReferenceFilter(4, row, prev, kBpp)) << "a=" << a << " c=" << c;
    }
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

// FilterRow picks what the definition picks and writes that filter's bytes,
// whatever out and spare held before. Rows are random, drawn from few values
// (ties), or zero but for a stretch (the zero window), at lengths that
// cross the blocks the costs are summed in.
TEST(FilterRow, MatchesReferenceChoiceAndBytes) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 4000; ++trial) {
    const size_t bpp = 1 + rng() % 8;
    const size_t n = (trial % 8 == 0) ? 500 + rng() % 1200 : rng() % 40;
    const auto [row, prev] = randomRows(rng, trial, n);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " bpp " << bpp << " n " << n);
    Bytes out(n, 0xA5);
    const FilterType want = ReferenceChoice(row, prev, bpp);
    ASSERT_EQ(FilterRow(row, prev, bpp, out), want);
    ASSERT_EQ(out, ReferenceFilter(static_cast<int>(want), row, prev, bpp));
  }
}

// Each filter in turn is made the strict winner, for every pixel width, so
// that the winner's bytes are copied from either buffer.
TEST(FilterRow, EachFilterCanWin) {
  static const struct {
    FilterType Want;
    const char* Why;
  } kCases[] = {
      {FilterType::kUp, "rows equal"},
      {FilterType::kNone, "zero row under a noisy one"},
      {FilterType::kSub, "repeating pixel under noise"},
      {FilterType::kAverage, "mean of left and above"},
      {FilterType::kPaeth, "Up exact on the left, Sub on the right"},
  };
  std::mt19937 rng(17);
  for (size_t bpp = 1; bpp <= 8; ++bpp) {
    const size_t n = 97 * bpp;
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.Why << " bpp " << bpp);
      Bytes row(n), prev(n);
      for (size_t i = 0; i < n; ++i) {
        const size_t x = i / bpp;
        const size_t k = i % bpp;
        switch (c.Want) {
          case FilterType::kUp:
            prev[i] = row[i] = static_cast<uint8_t>(rng());
            break;
          case FilterType::kNone:
            prev[i] = static_cast<uint8_t>(rng());
            row[i] = 0;
            break;
          case FilterType::kSub:
            prev[i] = static_cast<uint8_t>(rng());
            row[i] = static_cast<uint8_t>(40 + 7 * k);
            break;
          case FilterType::kAverage:
            prev[i] = static_cast<uint8_t>(2 * (rng() % 100));
            row[i] = static_cast<uint8_t>(i < bpp ? prev[i] / 2 : (row[i - bpp] + prev[i]) / 2);
            break;
          case FilterType::kPaeth:
            // Noise repeated from above on the left half (Up exact), flat
            // colours on the right (Sub exact): Paeth is exact on both.
            if (x < 48) {
              prev[i] = row[i] = static_cast<uint8_t>(rng());
            } else {
              prev[i] = static_cast<uint8_t>(30 + k);
              row[i] = static_cast<uint8_t>(90 + k);
            }
            break;
        }
      }
      EXPECT_EQ(ReferenceChoice(row, prev, bpp), c.Want) << "case expectation wrong";
      Bytes out(n, 0xA5);
      EXPECT_EQ(FilterRow(row, prev, bpp, out), c.Want);
      EXPECT_EQ(out, ReferenceFilter(static_cast<int>(c.Want), row, prev, bpp));
    }
  }
}

}  // namespace
}  // namespace png
