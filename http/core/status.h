#ifndef HTTP_CORE_STATUS_H_
#define HTTP_CORE_STATUS_H_

#include <span>
#include <string_view>

namespace http {

inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

struct StatusEntry {
  int Code;
  std::string_view Reason;
};

// Every status code the layer knows, ascending, with its reason phrase.
std::span<const StatusEntry> StatusTable();

// The reason phrase of code ("Not Found" for 404), or "" for a code the
// table lacks (a status line may carry an empty reason).
std::string_view ReasonPhrase(int code);

}  // namespace http

#endif  // HTTP_CORE_STATUS_H_
