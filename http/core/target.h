#ifndef HTTP_CORE_TARGET_H_
#define HTTP_CORE_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

#include "http/core/read_error.h"

namespace http {

enum class TargetForm : uint8_t { kOrigin, kAbsolute, kAuthority, kAsterisk };

// A request-target taken apart, viewing the target's bytes (and, for a
// path that decoding changed, the caller's storage).
struct RequestTarget {
  TargetForm Form = TargetForm::kOrigin;
  // Percent-decoded; may hold any byte, NUL included. "" for an absolute-form
  // target without a path, "*" for the asterisk form, the authority exactly
  // as sent for the authority form.
  std::string_view Path;
  // After the first "?", as sent and never decoded.
  std::string_view RawQuery;
  bool HasQuery = false;
  // Path is canonical: a "/" first, and no empty, "." or ".." segment but
  // an empty last one (as after a trailing "/"). False for the authority
  // and asterisk forms, which are not made canonical.
  bool PathIsClean = false;
  // The authority of an absolute-form or authority-form target.
  std::string_view Authority;
};

struct TargetResult {
  ReadError Error = ReadError::kNone;
  RequestTarget Target;  // when Error is kNone
};

// Parses a request-target for the given method. CONNECT takes the authority
// form or the origin form; other methods take the origin form, the absolute
// form (schemes http and https) or "*" (the caller applies the OPTIONS rule).
// A path that holds percent-escapes is decoded into decoded, which the
// result's Path then views; otherwise decoded is left alone.
[[nodiscard]] TargetResult ParseTarget(std::string_view method, std::string_view target,
                                       std::string& decoded);

// True when path is canonical, as RequestTarget::PathIsClean tells.
[[nodiscard]] bool IsCleanPath(std::string_view path);

// Decodes every "%" HEXDIG HEXDIG; nullopt when a "%" is not followed by two
// hex digits. Other bytes are copied as they are.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view text);

// True when host is uri-host [":" port]: a reg-name (IPv4 included) or an
// IP-literal in brackets, then an optional port of digits. Empty is valid.
[[nodiscard]] bool IsValidHost(std::string_view host);

}  // namespace http

#endif  // HTTP_CORE_TARGET_H_
