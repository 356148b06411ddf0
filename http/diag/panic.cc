#include "http/diag/panic.h"

#include <exception>

#include "http/diag/throw_trace.h"

namespace http {
namespace {

// REQUIRES: called inside the catch block of the escaped exception.
Fault faultOf(std::string what) {
  Fault fault{std::move(what), ThrowTraceScope::CurrentTrace()};
  if (fault.Trace.size() > kMaxTrace) fault.Trace.resize(kMaxTrace);
  return fault;
}

}  // namespace

std::optional<Fault> RunGuardedCall(void (*call)(void*), void* f) {
  ThrowTraceScope scope;
  try {
    call(f);
  } catch (const std::exception& e) {
    return faultOf(e.what());
  } catch (...) {
    return faultOf("unknown exception");
  }
  return std::nullopt;
}

}  // namespace http
