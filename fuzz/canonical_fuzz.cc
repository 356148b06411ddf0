// Feeds any bytes to path canonicalisation and to the Location encoding.
// A canonical path is stable and holds no "//", "." or ".." segment; what
// goes into a Location header never holds a byte that could end the line,
// split the URL or leave the site.
//
//   fuzz/canonical_fuzz -max_total_time=60 fuzz/corpus/canonical

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/core/target.h"
#include "http/route/canonical.h"

namespace {

void check(bool ok, const char* what, std::string_view input, std::string_view output) {
  if (ok) return;
  std::fprintf(stderr, "%s\n  input:  \"%.*s\"\n  output: \"%.*s\"\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(output.size()), output.data());
  std::abort();
}

bool hasSegment(std::string_view path, std::string_view seg) {
  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == seg) return true;
    pos = end + 1;
  }
  return false;
}

// No control byte, space, DEL or byte from 0x80 up, which could end the
// header line or be read differently by a client.
bool safeForHeader(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string clean = http::CleanPath(in);
  check(!clean.empty() && clean[0] == '/', "does not start with /", in, clean);
  check(clean.find("//") == std::string::npos, "holds //", in, clean);
  check(!hasSegment(std::string_view(clean).substr(1), "."), "holds a . segment", in, clean);
  check(!hasSegment(std::string_view(clean).substr(1), ".."), "holds a .. segment", in, clean);
  check(http::CleanPath(clean) == clean, "not stable", in, clean);
  // What the request reader judges canonical needs no redirect, and the
  // rest does.
  check(http::IsCleanPath(in) == (clean == in), "cleanness misjudged", in, clean);
  // The trailing slash survives exactly when the input had one.
  if (clean != "/") check((clean.back() == '/') == (!in.empty() && in.back() == '/'), "trailing slash", in, clean);

  // Browsers read a backslash in a path as a slash, so "/\\host" would
  // leave the site; it is escaped in the query too.
  const std::string path = http::EncodeLocationPath(clean);
  check(safeForHeader(path), "unsafe byte in the Location path", in, path);
  check(path.find('\\') == std::string::npos, "backslash in the Location path", in, path);
  check(path[0] == '/' && (path.size() == 1 || path[1] != '/'), "leaves the site", in, path);
  check(path.find_first_of("?#") == std::string::npos, "path ends early", in, path);

  const std::string query = http::EncodeLocationQuery(in);
  check(safeForHeader(query), "unsafe byte in the Location query", in, query);
  check(query.find('\\') == std::string::npos, "backslash in the Location query", in, query);
  return 0;
}
