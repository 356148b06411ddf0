#include "http/route/canonical.h"

#include <cstdint>
#include <vector>

#include "http/core/token.h"

namespace http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, uint8_t b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// Bytes that a URL path in a Location must not carry as they are: they
// would end the header line, end the path, or be read as something else
// ('\' as '/' by browsers, which would make "/\host" leave the site).
bool unsafeInPath(uint8_t b) {
  if (IsControl(b) || b >= 0x80) return true;
  switch (b) {
    case ' ': case '"': case '#': case '%': case '<': case '>': case '?':
    case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// The backslash too: clients that read it as a slash must never find one in
// a Location.
bool unsafeInQuery(uint8_t b) { return IsControl(b) || b == ' ' || b >= 0x80 || b == '\\'; }

template <typename Unsafe>
std::string encode(std::string_view s, Unsafe unsafe) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (unsafe(b)) {
      appendEscaped(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }

  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

std::string EncodeLocationPath(std::string_view path) { return encode(path, unsafeInPath); }

std::string EncodeLocationQuery(std::string_view raw_query) {
  return encode(raw_query, unsafeInQuery);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace http
