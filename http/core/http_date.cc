/*
 * Formats Unix seconds as fixed-width HTTP dates with std::chrono calendar types, without locale
 * or time zone lookups. Both FormatHttpDate overloads and DateCache end in formatInto, which
 * writes into a buffer the caller has sized. CurrentDate adds the clock and a cache per thread, so
 * it needs no lock.
 */
#include "http/core/http_date.h"

namespace http {
namespace {

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char* putDigits(char* p, unsigned v, int width) {
  // Filled from the right, which pads with zeros: 7 in width 2 gives "07". Digits beyond width are
  // dropped.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

char* putName(char* p, std::string_view name) {
  for (char c : name) *p++ = c;
  return p;
}

// Writes exactly kHttpDateLen bytes at out.
void formatInto(char* out, int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor, not a cast that rounds towards zero: -1 is day -1 plus 86399 seconds, 23:59:59, where a
  // cast would leave a negative time of day.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  const weekday wd{day};

  char* p = out;
  // c_encoding counts from Sunday as 0, the order of kDayNames.
  p = putName(p, kDayNames[wd.c_encoding()]);
  p = putName(p, ", ");
  p = putDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = ' ';
  p = putName(p, kMonthNames[static_cast<unsigned>(ymd.month()) - 1]);
  *p++ = ' ';
  p = putDigits(p, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  *p++ = ' ';
  p = putDigits(p, static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.seconds().count()), 2);
  putName(p, " GMT");
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  std::string s(kHttpDateLen, '\0');
  formatInto(s.data(), unix_seconds);
  return s;
}

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return FormatHttpDate(floor<seconds>(t).time_since_epoch().count());
}

std::string_view DateCache::At(int64_t unix_seconds) {
  // Any other second, earlier ones included, is formatted anew.
  if (unix_seconds != second_) {
    formatInto(text_.data(), unix_seconds);
    second_ = unix_seconds;
  }
  return {text_.data(), text_.size()};
}

std::string_view CurrentDate() {
  thread_local DateCache cache;
  using namespace std::chrono;
  return cache.At(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

}  // namespace http
