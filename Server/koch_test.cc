/*
 * Checks the Koch curve and the PNG reply made from it, from exact coordinates and headings to the
 * bytes sent. A fixture draws the same curve twice, once with a plain turtle and once with a
 * recording one, and first shows that the two agree to the last bit. That agreement lets the other
 * fixture tests read pixels, segments and headings from the recording and hold them against the
 * plain canvas. Separate tests show why the turn constants matter and decode the handler's reply
 * with libpng to compare it row by row with a fresh drawing.
 */
#include "Server/koch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

#include "http/reply/response.h"
#include "png/test_util.h"

namespace koch {
namespace {

using Pixel = std::pair<int64_t, int64_t>;  // (x, y)

// A turtle that walks exactly like the one it wraps, one unit step per
// call, and records every pixel setting and every segment.
struct RecordingTurtle {
  tortlet::Tortlet T;
  std::vector<Pixel> Settings;
  std::vector<tortlet::Position> SegmentStarts;
  std::vector<double> SegmentHeadings;
  // Stays true while each recorded Y is a multiple of 0.5: headings are multiples of 60 degrees,
  // so a unit step changes Y by 1 or 0.5, and doubles hold both exactly.
  bool YAlwaysHalves = true;

  void Left(double r) { T.Left(r); }
  void Right(double r) { T.Right(r); }
  void Forward(double dist) {
    SegmentStarts.push_back(T.Pos);
    SegmentHeadings.push_back(T.Orientation);
    for (int64_t i = 0; i < tortlet::Trunc64(dist); ++i) {
      // Recorded before the step, because the turtle paints the pixel it stands on and then moves.
      Settings.emplace_back(tortlet::Trunc64(T.Pos.X), tortlet::Trunc64(T.Pos.Y));
      if (T.Pos.Y * 2 != std::floor(T.Pos.Y * 2)) YAlwaysHalves = false;
      T.Forward(1);
    }
  }
};

// Member order matters: each canvas is declared before the turtle whose initializer uses it.
// GoogleTest builds a new fixture for each test, so every test starts from fresh drawings.
class KochDrawingTest : public testing::Test {
 protected:
  void SetUp() override {
    kochCurve(plain_, 4.0, 4);
    kochCurve(rec_, 4.0, 4);
  }
  image::Canvas canvas_{image::Rectangle{0, 0, 500, 500}};
  tortlet::Tortlet plain_ = tortlet::NewTortlet(canvas_, {250, 450});
  image::Canvas rec_canvas_{image::Rectangle{0, 0, 500, 500}};
  RecordingTurtle rec_{tortlet::NewTortlet(rec_canvas_, {250, 450})};
};

TEST_F(KochDrawingTest, RecordingWalksTheSameCurve) {
  EXPECT_TRUE(std::equal(canvas_.Pix().begin(), canvas_.Pix().end(), rec_canvas_.Pix().begin()));
  // Comparing bits is stricter than comparing doubles: it would also tell -0.0 from 0.0.
  EXPECT_EQ(std::bit_cast<uint64_t>(rec_.T.Pos.X), std::bit_cast<uint64_t>(plain_.Pos.X));
  EXPECT_EQ(std::bit_cast<uint64_t>(rec_.T.Pos.Y), std::bit_cast<uint64_t>(plain_.Pos.Y));
  EXPECT_EQ(std::bit_cast<uint64_t>(rec_.T.Orientation), std::bit_cast<uint64_t>(plain_.Orientation));
}

TEST_F(KochDrawingTest, EndsExactlyWhereAndHowItStarted) {
  EXPECT_EQ(plain_.Pos.X, 250.0);
  // A level-4 curve spans 4 * 3^4 = 324 units, and 450 - 324 = 126.
  EXPECT_EQ(plain_.Pos.Y, 126.0);
  EXPECT_EQ(plain_.Orientation, 0.0);
  // The end point stays unpainted, since a step paints only where it begins.
  EXPECT_EQ(canvas_.At(250, 126).A, 0);
  EXPECT_EQ(canvas_.At(250, 450), image::kBlack);
}

TEST_F(KochDrawingTest, PixelsMatchTheKnownPicture) {
  const auto& s = rec_.Settings;
  // 4^4 = 256 segments of 4 steps each. It is an ASSERT because the six-element slices below need
  // that many entries.
  ASSERT_EQ(s.size(), 1024u);
  std::map<Pixel, int> times;
  for (const Pixel& p : s) {
    EXPECT_TRUE(canvas_.Bounds().Contains(p.first, p.second));
    ++times[p];
  }
  EXPECT_EQ(times.size(), 979u);
  int twice = 0;
  for (const auto& [p, n] : times) {
    EXPECT_LE(n, 2);
    twice += n == 2;
  }
  // Agrees with the counts above: 979 distinct pixels plus 45 second visits make 1024 settings.
  EXPECT_EQ(twice, 45);

  // The first segment climbs from 450 to 447. After the left turn at Y 446, one step leads to
  // about (249.13, 445.5), which truncates to (249, 445).
  EXPECT_EQ(std::vector<Pixel>(s.begin(), s.begin() + 6),
            (std::vector<Pixel>{{250, 450}, {250, 449}, {250, 448}, {250, 447}, {250, 446}, {249, 445}}));
  EXPECT_EQ(std::vector<Pixel>(s.end() - 6, s.end()),
            (std::vector<Pixel>{{248, 131}, {249, 130}, {250, 130}, {250, 129}, {250, 128}, {250, 127}}));

  // The canvas holds exactly the recorded pixels, black, on transparency.
  std::map<int64_t, std::vector<int64_t>> by_row, by_col;
  for (int64_t y = 0; y < 500; ++y) {
    for (int64_t x = 0; x < 500; ++x) {
      const image::Color c = canvas_.At(x, y);
      const bool set = times.count({x, y}) != 0;
      // An ASSERT stops at the first wrong pixel instead of reporting up to 250,000 of them.
      ASSERT_EQ(c, set ? image::kBlack : image::kTransparent) << x << "," << y;
      if (set) {
        by_row[y].push_back(x);
        by_col[x].push_back(y);
      }
    }
  }
  // The bump reaches 324 * sqrt(3) / 6, about 93.53, to the left: 250 - 93.53 = 156.47, truncated
  // to 156.
  EXPECT_EQ(by_col.begin()->first, 156);
  EXPECT_EQ(by_col.rbegin()->first, 250);
  EXPECT_EQ(by_row.begin()->first, 127);
  EXPECT_EQ(by_row.rbegin()->first, 450);
  EXPECT_EQ(by_row.size(), 324u);  // every row from 127 to 450
  size_t widest = 0;
  for (const auto& [y, xs] : by_row) widest = std::max(widest, xs.size());
  EXPECT_EQ(widest, 23u);
  EXPECT_EQ(by_col[250].size(), 79u);
  EXPECT_EQ(by_row[450], std::vector<int64_t>{250});
  EXPECT_EQ(by_row[127], std::vector<int64_t>{250});
  EXPECT_EQ(by_col[156], std::vector<int64_t>{288});
}

TEST_F(KochDrawingTest, SegmentsAndHeadingsAreExact) {
  const auto& starts = rec_.SegmentStarts;
  ASSERT_EQ(starts.size(), 256u);
  // Segments counted from 1.
  EXPECT_EQ(starts[64].X, 250.0);
  // Index 64 begins the second quarter, 108 units up: 450 - 108 = 342. Index 128 is the tip,
  // halfway between 450 and 126.
  EXPECT_EQ(starts[64].Y, 342.0);
  EXPECT_EQ(starts[192].X, 250.0);
  EXPECT_EQ(starts[192].Y, 234.0);
  EXPECT_EQ(starts[128].Y, 288.0);
  EXPECT_GT(starts[128].X, 156.0);
  EXPECT_LT(starts[128].X, 157.0);
  EXPECT_TRUE(rec_.YAlwaysHalves);

  std::map<double, int> per_heading;
  for (double h : rec_.SegmentHeadings) ++per_heading[h];
  // The map's keys are exact doubles, so a heading off by one last place would add a tenth entry.
  ASSERT_EQ(per_heading.size(), 9u);
  // Each level shifts the heading by 0, +1, -1 or 0 small turns. Four levels together give the
  // coefficients of (x + 2 + 1/x)^4, which are the binomials of 8, summing to 256.
  const int binomial[] = {1, 8, 28, 56, 70, 56, 28, 8, 1};
  int k = -4;
  for (const auto& [h, n] : per_heading) {
    SCOPED_TRACE(k);
    EXPECT_EQ(n, binomial[k + 4]);
    // k times the small turn, rounded once.
    EXPECT_EQ(h, k * kSmallTurn);
    ++k;
  }
  // Three small turns land one unit in the last place above the double
  // nearest pi.
  EXPECT_EQ(3 * kSmallTurn, std::nextafter(std::numbers::pi, 4.0));
  // Doubling a double is exact, so left, right and left again cancel without a remainder.
  EXPECT_EQ(2 * kSmallTurn, kLargeTurn);
}

// Turns by the doubles one unit in the last place below the ones given:
// pi/3 and 2pi/3 as dividing the double nearest pi gives them.
struct LowerTurnTurtle {
  tortlet::Tortlet T;
  std::set<double> Headings;
  void Left(double r) { T.Left(std::nextafter(r, 0.0)); }
  void Right(double r) { T.Right(std::nextafter(r, 0.0)); }
  void Forward(double dist) {
    Headings.insert(T.Orientation);
    T.Forward(dist);
  }
};

TEST(KochTurnsTest, TheWrittenOutTurnsAreWhatCloseTheCurve) {
  EXPECT_EQ(std::nextafter(kSmallTurn, 0.0), std::numbers::pi / 3);
  EXPECT_EQ(std::nextafter(kLargeTurn, 0.0), 2 * std::numbers::pi / 3);
  image::Canvas exact(image::Rectangle{0, 0, 500, 500});
  tortlet::Tortlet t = tortlet::NewTortlet(exact, {250, 450});
  kochCurve(t, 4.0, 4);
  image::Canvas lower(image::Rectangle{0, 0, 500, 500});
  LowerTurnTurtle l{tortlet::NewTortlet(lower, {250, 450})};
  kochCurve(l, 4.0, 4);
  // The same pixels, but the heading drifts.
  EXPECT_TRUE(std::equal(exact.Pix().begin(), exact.Pix().end(), lower.Pix().begin()));
  EXPECT_NE(l.T.Orientation, 0.0);
  // The exact turns give 9 headings; more than that means equal directions no longer round to
  // equal values.
  EXPECT_GT(l.Headings.size(), 9u);
}

TEST(KochImageTest, SendsTheCurveAsStraightAlphaPng) {
  http::WrittenReply w;
  kochImage(w, http::Request{});
  const auto body = w.Body();
  EXPECT_GT(body.size(), http::ResponseWriter::kBufferSize);
  EXPECT_TRUE(w.FinalHeaders().Fields().empty()) << "the handler sets no field";

  const auto chunks = png::test::SplitChunks(body);
  ASSERT_TRUE(chunks);
  std::vector<std::string> kinds;
  for (const auto& c : *chunks) {
    kinds.push_back(c.Type);
    EXPECT_TRUE(c.CrcOk) << c.Type;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const auto& idat = (*chunks)[1].Data;
  ASSERT_GE(idat.size(), 2u);
  EXPECT_EQ(idat[0], 0x78);
  // 0x78 0x9C is a zlib header: deflate with a 32 KiB window, and check bits that make 0x789C a
  // multiple of 31.
  EXPECT_EQ(idat[1], 0x9C);

  std::string error;
  const auto d = png::test::DecodeWithLibpng(body, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->Width, 500u);
  EXPECT_EQ(d->Height, 500u);
  EXPECT_EQ(d->ColourType, 6);
  EXPECT_EQ(d->BitDepth, 8);
  EXPECT_EQ(d->Interlace, 0);

  image::Canvas c(image::Rectangle{0, 0, 500, 500});
  tortlet::Tortlet t = tortlet::NewTortlet(c, {250, 450});
  kochCurve(t, 4.0, 4);
  for (uint32_t y = 0; y < 500; ++y) {
    // 500 pixels of 4 bytes, RGBA. Canvas rows compare directly because black and transparent have
    // the same bytes with straight or premultiplied alpha.
    ASSERT_EQ(d->Rows[y].size(), 2000u);
    const auto want = c.Row(y);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), d->Rows[y].begin())) << "row " << y;
  }

  // Nothing is cached, and nothing differs from one request to the next.
  http::WrittenReply again;
  kochImage(again, http::Request{});
  EXPECT_TRUE(std::equal(body.begin(), body.end(), again.Body().begin(), again.Body().end()));
}

}  // namespace
}  // namespace koch
