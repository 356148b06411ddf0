#ifndef HTTP_DIAG_PANIC_H_
#define HTTP_DIAG_PANIC_H_

#include <functional>
#include <optional>
#include <string>

namespace http {

// A handler that failed with an exception.
struct Fault {
  std::string What;   // the exception's own text
  std::string Trace;  // the stack where it was thrown, at most kMaxTrace bytes
};

inline constexpr size_t kMaxTrace = 65'536;

// Runs f. If an exception escapes it, returns what it said and the stack of
// the throw of that exception (not of any exception thrown and caught inside
// f before); otherwise nullopt.
std::optional<Fault> RunGuarded(const std::function<void()>& f);

}  // namespace http

#endif  // HTTP_DIAG_PANIC_H_
