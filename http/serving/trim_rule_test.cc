#include "http/serving/trim_rule.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace http {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// One look at the head budget, in MiB, with the pool idle and no work
// begun: the most in use since the last look, and the use now.
struct HeadLook {
  size_t Peak;
  size_t InUse;
};

// The rule's answers to a sequence of looks at the head budget alone, as
// "T" for a trim and "." for none.
std::string decide(const std::vector<HeadLook>& looks) {
  TrimRule rule;
  std::string got;
  uint64_t begun = 0;
  for (const HeadLook& l : looks) {
    const bool trim = rule.ShouldTrim({.PoolBegun = begun, .PoolIdle = true, .HeadPeak = l.Peak * kMiB,
                                       .HeadInUse = l.InUse * kMiB});
    if (trim) ++begun;  // the trim, run on the pool and ended before the next look
    got += trim ? 'T' : '.';
  }
  return got;
}

TEST(TrimRuleTest, TrimsWhenTheHeadBudgetHasFallenToHalfItsPeakSinceTheLastTrim) {
  static_assert(TrimRule::kMinFall == 16 * kMiB, "the cases below are in steps of this");
  static const struct {
    const char* Name;
    std::vector<HeadLook> Looks;
    const char* Trims;
  } kCases[] = {
      {"nothing held", {{0, 0}, {0, 0}, {0, 0}}, "..."},
      {"rising and steady: nothing was freed", {{100, 100}, {400, 400}, {400, 400}, {410, 390}}, "...."},
      {"a fall to just over half does not trim", {{800, 800}, {800, 401}}, ".."},
      {"a fall to half trims once, while heads are still open", {{800, 800}, {800, 400}, {400, 400}}, ".T."},
      {"a flood that ends with one long head open: a trim per halving",
       {{790, 790}, {790, 500}, {500, 300}, {300, 150}, {150, 70}, {70, 30}, {30, 2}, {2, 2}, {2, 2}},
       "..TTTTT.."},
      {"the peak between two looks counts, though the looks saw little", {{0, 0}, {600, 2}, {2, 2}}, ".T."},
      {"the fall is measured from the last trim, not from the peak before it",
       {{800, 800}, {800, 400}, {400, 300}, {300, 200}}, ".T.T"},
      {"a new peak after a trim is the mark for the next",
       {{800, 800}, {800, 400}, {900, 500}, {500, 450}, {450, 440}}, ".T.T."},
      {"falls of half, but less than kMinFall, do not trim", {{20, 20}, {20, 10}, {10, 5}}, "..."},
      {"falls of less than kMinFall add up from the last trim", {{30, 30}, {30, 15}, {15, 14}}, "..T"},
      {"a client that opens and ends a few long heads over and over",
       {{13, 0}, {13, 0}, {13, 13}, {13, 0}, {13, 0}}, "....."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(decide(c.Looks), c.Trims);
  }
}

// The pool's spells, and the trim's own piece of work on the pool: looks
// as the pool's work begun and whether it is idle, with the head budget's
// peak and use in MiB.
TEST(TrimRuleTest, TrimsAfterASpellOfPoolWorkButNotAfterItsOwn) {
  struct PoolLook {
    uint64_t Begun;
    bool Idle;
    size_t Peak;
    size_t InUse;
  };
  static const struct {
    const char* Name;
    std::vector<PoolLook> Looks;
    const char* Trims;
  } kCases[] = {
      {"a spell trims at the first look that finds the pool idle",
       {{0, true, 0, 0}, {3, false, 0, 0}, {5, false, 0, 0}, {5, true, 0, 0}, {6, true, 0, 0}}, "...T."},
      // Begun 3 at the third look is the trim's own work, ended.
      {"the trim's own work is no spell", {{2, true, 0, 0}, {2, true, 0, 0}, {3, true, 0, 0}, {3, true, 0, 0}}, ".T.."},
      {"work begun and ended between two looks is a spell",
       {{0, true, 0, 0}, {4, true, 0, 0}, {4, true, 0, 0}, {5, true, 0, 0}}, "..T."},
      {"a spell goes on across a trim for the heads",
       {{1, false, 800, 800}, {1, false, 800, 300}, {2, false, 300, 300}, {2, true, 300, 300}}, ".T.T"},
      {"a spell's end trims though long heads are held", {{1, false, 600, 600}, {1, true, 600, 600}}, ".T"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TrimRule rule;
    std::string got;
    for (const PoolLook& l : c.Looks) {
      got += rule.ShouldTrim({.PoolBegun = l.Begun, .PoolIdle = l.Idle, .HeadPeak = l.Peak * kMiB,
                              .HeadInUse = l.InUse * kMiB})
                 ? 'T'
                 : '.';
    }
    EXPECT_EQ(got, c.Trims);
  }
}

// A trim that could not be given to the pool begins no work there: the
// next look, finding none, is no spell.
TEST(TrimRuleTest, ATrimNotGivenIsNotTakenForASpell) {
  TrimRule rule;
  ASSERT_FALSE(rule.ShouldTrim({.PoolBegun = 1, .PoolIdle = true}));
  ASSERT_TRUE(rule.ShouldTrim({.PoolBegun = 1, .PoolIdle = true}));
  rule.NotGiven();
  EXPECT_FALSE(rule.ShouldTrim({.PoolBegun = 1, .PoolIdle = true}));
  EXPECT_FALSE(rule.ShouldTrim({.PoolBegun = 1, .PoolIdle = true}));
}

}  // namespace
}  // namespace http
