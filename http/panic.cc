#include "http/panic.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>
#include <typeinfo>

namespace http {
namespace {

// By the time a catch block runs, the frames that threw are gone. So while a
// guarded call runs, the throw itself records the stack.
thread_local bool t_capture = false;
thread_local std::optional<boost::stacktrace::stacktrace> t_trace;

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::optional<Fault> RunGuarded(const std::function<void()>& f) {
  t_capture = true;
  t_trace.reset();
  try {
    f();
  } catch (...) {
    t_capture = false;
    Fault fault{describe(std::current_exception()), {}};
    if (t_trace) {
      std::ostringstream s;
      s << *t_trace;
      fault.Trace = s.str();
      t_trace.reset();
    }
    if (fault.Trace.size() > kMaxTrace) fault.Trace.resize(kMaxTrace);
    return fault;
  }
  t_capture = false;
  return std::nullopt;
}

}  // namespace http

// Interposes the C++ runtime's throw to record the thrower's stack while a
// guarded call runs; everything else goes straight to the runtime.
// The declaration must match the one each compiler has already seen: g++
// declares it itself with a void* type, clang takes <cxxabi.h>'s.
#if defined(__clang__)
using ThrownType = std::type_info*;
#else
using ThrownType = void*;
#endif
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, ThrownType type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, ThrownType, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (http::t_capture && !http::t_trace) {
    http::t_capture = false;  // the trace itself must not recurse
    http::t_trace.emplace();
    http::t_capture = true;
  }
  real(object, type, destructor);
  __builtin_unreachable();
}
