#ifndef HTTP_DIAG_PANIC_H_
#define HTTP_DIAG_PANIC_H_

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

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
template <typename F>
std::optional<Fault> RunGuarded(F&& f);

// RunGuarded's work, for a callable given as a function and its argument.
std::optional<Fault> RunGuardedCall(void (*call)(void*), void* f);

template <typename F>
std::optional<Fault> RunGuarded(F&& f) {
  using Callable = std::remove_reference_t<F>;
  return RunGuardedCall([](void* p) { (*static_cast<Callable*>(p))(); },
                        const_cast<void*>(static_cast<const void*>(std::addressof(f))));
}

}  // namespace http

#endif  // HTTP_DIAG_PANIC_H_
