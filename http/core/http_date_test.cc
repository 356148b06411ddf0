/*
 * Pins the date text against known instants, then checks the paths built on it: the time_point
 * overload, the cache and the current time. Expected texts are written out, except for the current
 * time, which is compared with FormatHttpDate and so relies on the first test.
 */
#include "http/core/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace http {
namespace {

TEST(FormatHttpDate, KnownInstants) {
  static const struct {
    int64_t Seconds;
    std::string_view Want;
  } kCases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // 2000 is a leap year
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {978307199, "Sun, 31 Dec 2000 23:59:59 GMT"},
      {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time_t
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 is not
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : kCases) {
    // Names the failing instant, as all rows share the same two expectations.
    SCOPED_TRACE(c.Seconds);
    const std::string got = FormatHttpDate(c.Seconds);
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(got.size(), kHttpDateLen);
  }
}

TEST(FormatHttpDate, TimePointDropsTheFraction) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds{784111777} + milliseconds{999}};
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One millisecond before the epoch must round down to second -1; rounding towards zero would
  // give 1970.
  const system_clock::time_point before{seconds{0} - milliseconds{1}};
  EXPECT_EQ(FormatHttpDate(before), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(DateCache, FollowsTheSecond) {
  DateCache cache;
  EXPECT_EQ(cache.At(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The repeated second takes the path that formats nothing; the later step back to 0 shows that
  // the cache does not expect time to rise.
  EXPECT_EQ(cache.At(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.At(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(cache.At(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(CurrentDate, IsNow) {
  using namespace std::chrono;
  const auto now = [] { return floor<seconds>(system_clock::now()).time_since_epoch().count(); };
  const int64_t before = now();
  // Copied, since the view points into the thread's cache.
  const std::string got(CurrentDate());
  const int64_t after = now();
  // The clock may tick between the calls, so the second read before and the one read after are
  // both accepted.
  EXPECT_TRUE(got == FormatHttpDate(before) || got == FormatHttpDate(after)) << got;
}

}  // namespace
}  // namespace http
