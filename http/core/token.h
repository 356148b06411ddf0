#ifndef HTTP_CORE_TOKEN_H_
#define HTTP_CORE_TOKEN_H_

#include <array>
#include <cstddef>
#include <string_view>

// Character classes and comparisons of the HTTP grammar, shared by the
// request reader, the target parser and the body decoder.
namespace http {

// DIGIT = %x30-39
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// HEXDIG = DIGIT / "A" / "B" / "C" / "D" / "E" / "F", either case: the
// digit's value, or -1 for a byte that is none.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CTL = %x00-1F / %x7F: the bytes that no target, field value, chunk
// extension or trailer may hold (a field value or a chunk line allows HTAB
// of them).
constexpr bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) {
    return true;
  }
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// IsTokenChar for every byte, looked up rather than worked out for each
// byte of every method and field name.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> chars{};
  for (size_t b = 0; b < chars.size(); ++b) chars[b] = IsTokenChar(static_cast<char>(b));
  return chars;
}();

// token = 1*tchar
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// OWS = *( SP / HTAB )
inline std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace http

#endif  // HTTP_CORE_TOKEN_H_
