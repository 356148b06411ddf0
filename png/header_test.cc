/*
 * Checks the header rules from both sides, with tables of cases run in a loop. The first test
 * gives each header to CheckHeader directly and then to ParseHeader as bytes, expecting one error
 * from both. The second starts from valid bytes and spoils one that a Header cannot express.
 */
#include "png/header.h"

#include <gtest/gtest.h>

namespace png {
namespace {

// The one set of rules: what CheckHeader refuses, ParseHeader refuses with
// the same error, and what it accepts goes through HeaderBytes and back.
TEST(HeaderTest, CheckedAlikeWrittenAndRead) {
  // The two largest non-interlaced cases sit on either side of the 64-bit limit: 8-bit indexed
  // needs 2^31 * (2^31 - 1) bytes, just under 2^62, while 16-bit truecolour with alpha has almost
  // 2^34 bytes a row and passes 2^64. "size before depth" breaks two rules at once, to pin which
  // is reported.
  static const struct {
    const char* Name;
    Header Head;
    Error Want;
  } kCases[] = {
      {"1 x 1 grey 1", {1, 1, 1, ColourType::kGrey, false}, Error::kOk},
      {"largest", {kMaxDimension, kMaxDimension, 8, ColourType::kIndexed, false}, Error::kOk},
      {"largest interlaced", {kMaxDimension, 1, 16, ColourType::kTruecolourAlpha, true},
       Error::kOk},
      {"no width", {0, 1, 8, ColourType::kGrey, false}, Error::kBadSize},
      {"no height", {1, 0, 8, ColourType::kGrey, false}, Error::kBadSize},
      {"width 2^31", {kMaxDimension + 1, 1, 8, ColourType::kGrey, false}, Error::kBadSize},
      {"height 2^32 - 1", {1, 0xFFFFFFFFu, 8, ColourType::kGrey, false}, Error::kBadSize},
      {"truecolour 4", {1, 1, 4, ColourType::kTruecolour, false}, Error::kBadDepthColour},
      {"indexed 16", {1, 1, 16, ColourType::kIndexed, false}, Error::kBadDepthColour},
      {"colour type 1", {1, 1, 8, static_cast<ColourType>(1), false}, Error::kBadDepthColour},
      {"colour type 7", {1, 1, 8, static_cast<ColourType>(7), false}, Error::kBadDepthColour},
      {"size before depth", {0, 1, 3, ColourType::kGrey, false}, Error::kBadSize},
      {"bytes overflow", {kMaxDimension, kMaxDimension, 16, ColourType::kTruecolourAlpha, false},
       Error::kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckHeader(c.Head), c.Want);
    const ParsedHeader p = ParseHeader(HeaderBytes(c.Head));
    ASSERT_EQ(p.Err, c.Want);
    // A refused header comes back as a default Value, so there are no fields to compare.
    if (c.Want != Error::kOk) continue;
    EXPECT_EQ(p.Value.Width, c.Head.Width);
    EXPECT_EQ(p.Value.Height, c.Head.Height);
    EXPECT_EQ(p.Value.BitDepth, c.Head.BitDepth);
    EXPECT_EQ(p.Value.Colour, c.Head.Colour);
    EXPECT_EQ(p.Value.Interlaced, c.Head.Interlaced);
  }
}

// The method bytes only the reader can see wrong.
TEST(HeaderTest, MethodsOtherThanZeroAreRefusedWhenRead) {
  static const struct {
    size_t At;
    uint8_t Value;
    Error Want;
  } kCases[] = {
      {10, 1, Error::kBadCompression},
      {11, 1, Error::kBadFilterMethod},
      {12, 2, Error::kBadInterlace},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.At);
    // This header passes CheckHeader, so the byte changed next is the sole cause of the error.
    std::array<uint8_t, 13> b = HeaderBytes({2, 2, 8, ColourType::kGrey, false});
    b[c.At] = c.Value;
    EXPECT_EQ(ParseHeader(b).Err, c.Want);
  }
}

}  // namespace
}  // namespace png
