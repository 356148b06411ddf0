#include "http/diag/throw_trace.h"

#include <atomic>
#include <cxxabi.h>

#include <array>
#include <boost/stacktrace.hpp>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <optional>
#include <sstream>
#include <typeinfo>
#include <vector>

namespace http {
namespace {

// One throw: the object thrown, its type, and the stack at the throw.
struct Throw {
  const void* Object = nullptr;
  const std::type_info* Type = nullptr;
  std::vector<boost::stacktrace::frame> Trace;
};

// The last kKeptThrows throws, in a ring; next is the slot to fill next.
// A handler that throws and catches in a loop keeps only the latest ones.
struct Throws {
  std::array<std::optional<Throw>, ThrowTraceScope::kKeptThrows> Ring;
  size_t Next = 0;
  bool Any = false;  // whether a throw has been recorded
};

std::atomic<bool> g_installed{false};
thread_local bool t_recording = false;
thread_local Throws t_throws;

// The stack of the caller, innermost first. Each frame's address is a
// return address, one past its call; a call that does not return (a throw)
// may be the last instruction of its function, so one byte back names the
// function and line of the call instead of whatever follows it.
std::vector<boost::stacktrace::frame> callerStack() {
  const boost::stacktrace::stacktrace stack;
  std::vector<boost::stacktrace::frame> frames;
  frames.reserve(stack.size());
  for (const boost::stacktrace::frame& f : stack) {
    const auto address = reinterpret_cast<uintptr_t>(f.address());
    frames.emplace_back(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address - 1));
  }
  return frames;
}

void record(const void* object, const std::type_info* type) {
  t_recording = false;  // the stack trace itself must not recurse
  Throws& throws = t_throws;
  try {
    throws.Ring[throws.Next].emplace(Throw{object, type, callerStack()});
  } catch (...) {
    // Out of memory for the trace: this throw goes without one.
    throws.Ring[throws.Next].reset();
  }
  throws.Next = (throws.Next + 1) % throws.Ring.size();
  throws.Any = true;
  t_recording = true;
}

// The exception object being handled: the complete object of an exception
// of class type derived from std::exception, which is the address that was
// thrown; nullptr for any other type.
const void* currentObject() {
  try {
    throw;
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// Most guarded calls throw nothing and so have nothing to forget.
ThrowTraceScope::ThrowTraceScope() : was_recording_(t_recording) {
  if (t_throws.Any) t_throws = Throws();
  t_recording = true;
}

ThrowTraceScope::~ThrowTraceScope() {
  t_recording = was_recording_;
  // A thread between guarded calls keeps no traces.
  if (!was_recording_ && t_throws.Any) t_throws = Throws();
}

std::string ThrowTraceScope::CurrentTrace() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  const void* object = currentObject();
  // Newest first: an object's address may be reused by a later exception,
  // whose throw is then the more recent one. Without the address (an
  // exception not derived from std::exception) the newest throw of the
  // same type stands for it.
  const Throws& throws = t_throws;
  const size_t n = throws.Ring.size();
  for (size_t i = 1; i <= n; ++i) {
    const std::optional<Throw>& t = throws.Ring[(throws.Next + n - i) % n];
    if (!t) break;
    if (*t->Type != *type) continue;
    if (object != nullptr && t->Object != object) continue;
    std::ostringstream s;
    for (size_t f = 0; f < t->Trace.size(); ++f) {
      s << std::setw(2) << f << "# " << t->Trace[f] << '\n';
    }
    return s.str();
  }
  return {};
}

void InstallThrowTrace() { g_installed.store(true, std::memory_order_relaxed); }

void NoteThrow(const void* object, const std::type_info* type) {
  if (t_recording && g_installed.load(std::memory_order_relaxed)) record(object, type);
}

}  // namespace http
