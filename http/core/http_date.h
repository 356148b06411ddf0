#ifndef HTTP_CORE_HTTP_DATE_H_
#define HTTP_CORE_HTTP_DATE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace http {

// IMF-fixdate, always GMT and always this long:
//   day-name "," SP day SP month SP year SP hour ":" minute ":" second SP "GMT"
//   "Sun, 06 Nov 1994 08:49:37 GMT"
inline constexpr size_t kHttpDateLen = 29;

// t (seconds since 1970-01-01 00:00:00 UTC) in IMF-fixdate.
// REQUIRES: t falls in the years 0000 to 9999.
std::string FormatHttpDate(int64_t unix_seconds);
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

// Keeps the text of the last second asked for, so that a second is
// formatted once however often it is asked for. Not thread-safe; one per
// thread.
class DateCache {
 public:
  // The IMF-fixdate of unix_seconds; valid until the next call.
  std::string_view At(int64_t unix_seconds);

 private:
  int64_t second_ = std::numeric_limits<int64_t>::min();
  std::array<char, kHttpDateLen> text_{};
};

// The current time in IMF-fixdate, from a per-thread DateCache: formatted
// at most once a second per thread. Valid until the next call on the same
// thread; copy it before the task may move to another thread.
std::string_view CurrentDate();

}  // namespace http

#endif  // HTTP_CORE_HTTP_DATE_H_
