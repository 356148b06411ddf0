/*
 * Checks Length on short hand-linked chains: the count from different starting nodes, and that
 * counting leaves nodes and head as they were.
 */
#include "Liste/length.h"

#include <gtest/gtest.h>

namespace liste {
namespace {

TEST(LengthTest, CountsFromTheNodeItIsHanded) {
  // Linked from the tail backwards, so that each node points at one already built; all of them
  // outlive the calls below.
  Node c{"c", nullptr};
  Node b{"", &c};  // an empty value counts like any other
  Node a{"a", &b};
  static const struct {
    const char* name;
    const Node* head;
    int64_t want;
  } kCases[] = {
      {"null head", nullptr, 0},
      {"three nodes", &a, 3},
      {"from the second", &b, 2},
      {"last alone", &c, 1},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Length(tc.head), tc.want);
  }
}

TEST(LengthTest, LeavesNodesAndHeadUnchanged) {
  Node c{"c", nullptr};
  Node b{"b", &c};
  Node a{"a", &b};
  const Node* head = &a;
  ASSERT_EQ(Length(head), 3);
  EXPECT_EQ(head, &a);
  EXPECT_EQ(a.Value, "a");
  EXPECT_EQ(a.Next, &b);
  EXPECT_EQ(b.Value, "b");
  EXPECT_EQ(b.Next, &c);
  EXPECT_EQ(c.Value, "c");
  EXPECT_EQ(c.Next, nullptr);
}

}  // namespace
}  // namespace liste
