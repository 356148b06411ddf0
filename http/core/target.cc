#include "http/core/target.h"

#include <array>
#include <cstddef>

#include "http/core/token.h"

namespace http {
namespace {

constexpr bool isHex(char c) { return HexValue(c) >= 0; }

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
constexpr bool isUnreserved(char c) {
  return isAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// sub-delims = "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
constexpr bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// unreserved / sub-delims for every byte, looked up.
constexpr std::array<bool, 256> kRegNameChars = [] {
  std::array<bool, 256> chars{};
  for (size_t b = 0; b < chars.size(); ++b) {
    const char c = static_cast<char>(b);
    chars[b] = isUnreserved(c) || isSubDelim(c);
  }
  return chars;
}();

// IPv4address = dec-octet "." dec-octet "." dec-octet "." dec-octet
bool isIpv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    while (i < s.size() && IsDigit(s[i]) && digits < 4) {
      value = value * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    // dec-octet has no leading zeros.
    if (digits == 0 || digits > 3 || value > 255 ||
        (digits > 1 && s[i - digits] == '0')) {
      return false;
    }
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// IPv6address: at most eight groups of 1*4HEXDIG joined by ":", one "::"
// standing for one or more zero groups, the last two groups possibly written
// as an IPv4address.
bool isIpv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    elided = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && isHex(s[end]) && end - i < 5) ++end;
    if (end < s.size() && s[end] == '.') {
      // The IPv4 tail takes two groups and ends the address.
      if (!isIpv4(s.substr(i))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (end == i || end - i > 4) return false;
    ++groups;
    i = end;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (elided) return false;
      elided = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && isHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

bool isPort(std::string_view s) {
  for (const char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// authority-form = uri-host ":" port
bool isAuthorityForm(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (s[0] == '[' && s[colon - 1] != ']') return false;
  return IsValidHost(s);
}

// Decodes every "%" HEXDIG HEXDIG of text into out; false, with out
// unspecified, when a "%" is not followed by two hex digits.
bool decodeInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
    i += 2;
  }
  return true;
}

// absolute-path = 1*( "/" segment ), then [ "?" query ]. The path is decoded,
// the query kept as sent.
ReadError splitPathAndQuery(std::string_view rest, RequestTarget& out, std::string& decoded) {
  const size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    out.HasQuery = true;
    out.RawQuery = rest.substr(question + 1);
  }
  if (path.find('%') == std::string_view::npos) {
    out.Path = path;
  } else {
    if (!decodeInto(path, decoded)) return ReadError::kBadEscape;
    out.Path = decoded;
  }
  return ReadError::kNone;
}

// absolute-form = absolute-URI, for the schemes http and https:
//   scheme "://" authority path-abempty [ "?" query ]
ReadError parseAbsolute(std::string_view target, RequestTarget& out, std::string& decoded) {
  const size_t colon = target.find(':');
  const std::string_view scheme = target.substr(0, colon);
  if (colon == std::string_view::npos ||
      (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) ||
      target.substr(colon + 1, 2) != "//") {
    return ReadError::kBadTarget;
  }
  const std::string_view rest = target.substr(colon + 3);
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  // No userinfo, and an http URI always names a host.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      !IsValidHost(authority) || authority[0] == ':') {
    return ReadError::kBadTarget;
  }
  out.Form = TargetForm::kAbsolute;
  out.Authority = authority;
  if (end == std::string_view::npos) return ReadError::kNone;
  return splitPathAndQuery(rest.substr(end), out, decoded);
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  if (!decodeInto(text, out)) return std::nullopt;
  return out;
}

namespace {

// IP-literal [ ":" port ], host starting with its "[". Apart from
// IsValidHost, whose usual reg-name then saves the registers this path
// needs (14 instructions a call under callgrind).
[[gnu::noinline]] bool isIpLiteralHost(std::string_view host) {
  const size_t close = host.find(']');
  if (close == std::string_view::npos) return false;
  const std::string_view literal = host.substr(1, close - 1);
  if (!isIpv6(literal) && !isIpvFuture(literal)) return false;
  const std::string_view after = host.substr(close + 1);
  if (after.empty()) return true;
  if (after[0] != ':') return false;
  return isPort(after.substr(1));
}

}  // namespace

// uri-host = IP-literal / IPv4address / reg-name
// IP-literal = "[" ( IPv6address / IPvFuture ) "]"
bool IsValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') return isIpLiteralHost(host);
  // reg-name [ ":" port ], in one pass: no byte of a reg-name, escapes
  // included, is a ':'.
  // The plain bytes are skipped in a loop of their own, four at a time
  // while four are left: "127.0.0.1:3000" took 141 instructions a byte at
  // a time, 107 so (callgrind).
  const auto plain = [](char c) { return kRegNameChars[static_cast<unsigned char>(c)]; };
  const char* p = host.data();
  const char* const end = p + host.size();
  for (;;) {
    while (end - p >= 4 && plain(p[0]) && plain(p[1]) && plain(p[2]) && plain(p[3])) p += 4;
    while (p != end && plain(*p)) ++p;
    if (p == end) return true;
    if (*p == ':') break;
    if (*p != '%' || end - p <= 2 || !isHex(p[1]) || !isHex(p[2])) return false;
    p += 3;
  }
  return isPort(std::string_view(p + 1, end));
}

namespace {

// What scanning a target must look at in a byte.
enum class TargetByte : uint8_t { kPlain, kControl, kSpace, kQuery, kEscape, kSlash };

constexpr std::array<TargetByte, 256> kTargetBytes = [] {
  std::array<TargetByte, 256> kinds{};
  for (size_t b = 0; b < kinds.size(); ++b) {
    if (IsControl(static_cast<unsigned char>(b))) kinds[b] = TargetByte::kControl;
  }
  kinds[' '] = TargetByte::kSpace;
  kinds['?'] = TargetByte::kQuery;
  kinds['%'] = TargetByte::kEscape;
  kinds['/'] = TargetByte::kSlash;
  return kinds;
}();

// A segment that a canonical path cannot hold but at its end (empty), or
// anywhere ("." and "..").
bool notCanonical(std::string_view seg, bool last) {
  return (seg.empty() && !last) || seg == "." || seg == "..";
}

// What one pass over a target finds: the first byte no target may hold,
// where the query starts, and, for an origin-form target, whether its path
// holds escapes and whether (undecoded) it is canonical.
struct TargetScan {
  ReadError Error = ReadError::kNone;
  size_t Query = std::string_view::npos;
  bool Escaped = false;
  bool Clean = false;
};

TargetScan scanTarget(std::string_view target) {
  TargetScan scan;
  const bool origin = !target.empty() && target[0] == '/';
  scan.Clean = origin;
  size_t seg = 1;  // where the path's segment being read starts
  bool in_path = origin;
  const auto kind = [&](size_t i) { return kTargetBytes[static_cast<unsigned char>(target[i])]; };
  for (size_t i = 0; i < target.size(); ++i) {
    // Most bytes need no look of their own.
    while (kind(i) == TargetByte::kPlain) {
      if (++i == target.size()) break;
    }
    if (i == target.size()) break;
    switch (kind(i)) {
      case TargetByte::kPlain:
        break;
      case TargetByte::kControl:
        scan.Error = ReadError::kControlInTarget;
        return scan;
      case TargetByte::kSpace:
        scan.Error = ReadError::kBadTarget;
        return scan;
      case TargetByte::kQuery:
        if (scan.Query == std::string_view::npos) {
          scan.Query = i;
          if (in_path && notCanonical(target.substr(seg, i - seg), true)) scan.Clean = false;
          in_path = false;
        }
        break;
      case TargetByte::kEscape:
        if (in_path) scan.Escaped = true;
        break;
      case TargetByte::kSlash:
        if (in_path && i > 0) {
          if (notCanonical(target.substr(seg, i - seg), false)) scan.Clean = false;
          seg = i + 1;
        }
        break;
    }
  }
  if (in_path && notCanonical(target.substr(seg), true)) scan.Clean = false;
  return scan;
}

}  // namespace

TargetResult ParseTarget(std::string_view method, std::string_view target, std::string& decoded) {
  TargetResult result;
  RequestTarget& out = result.Target;
  const TargetScan scan = scanTarget(target);
  if (scan.Error != ReadError::kNone) {
    result.Error = scan.Error;
  } else if (target.empty()) {
    result.Error = ReadError::kBadTarget;
  } else if (target[0] == '/') {
    // origin-form = absolute-path [ "?" query ]; the path is decoded, the
    // query kept as sent.
    out.Form = TargetForm::kOrigin;
    const std::string_view path = target.substr(0, scan.Query);
    if (scan.Query != std::string_view::npos) {
      out.HasQuery = true;
      out.RawQuery = target.substr(scan.Query + 1);
    }
    if (!scan.Escaped) {
      out.Path = path;
      out.PathIsClean = scan.Clean;
    } else if (decodeInto(path, decoded)) {
      out.Path = decoded;
      out.PathIsClean = IsCleanPath(decoded);
    } else {
      result.Error = ReadError::kBadEscape;
    }
  } else if (method == "CONNECT") {
    if (isAuthorityForm(target)) {
      out.Form = TargetForm::kAuthority;
      out.Authority = target;
      out.Path = target;
    } else {
      result.Error = ReadError::kBadTarget;
    }
  } else if (target == "*") {
    // asterisk-form = "*"
    out.Form = TargetForm::kAsterisk;
    out.Path = target;
  } else {
    result.Error = parseAbsolute(target, out, decoded);
    if (result.Error == ReadError::kNone) out.PathIsClean = IsCleanPath(out.Path);
  }
  if (result.Error != ReadError::kNone) result.Target = RequestTarget();
  return result;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Each segment but the last ends at a "/"; the last may be empty.
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    start = slash + 1;
  }
}

}  // namespace http
