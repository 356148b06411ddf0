// The throw hook: linked into a program, it replaces the C++ runtime's
// throw for the whole process, so that ThrowTraceScope can see the
// thrower's stack before it unwinds. Only the programs and tests that want
// stack traces of handler throws link it (the object library
// http_throw_hook).

#include <dlfcn.h>

#include <typeinfo>

#include "http/diag/throw_trace.h"

// Interposes the C++ runtime's throw to record the thrower's stack while a
// ThrowTraceScope lives; the throw itself goes straight on to the runtime.
// The declaration must match the one each compiler has already seen: g++
// declares it itself with a void* type, clang takes <cxxabi.h>'s.
#if defined(__clang__)
using ThrownType = std::type_info*;
#else
using ThrownType = void*;
#endif
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, ThrownType type, void (*destructor)(void*)) {
  using RealThrow = void (*)(void*, ThrownType, void (*)(void*));
  static const RealThrow real = reinterpret_cast<RealThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  http::NoteThrow(object, static_cast<const std::type_info*>(type));
  real(object, type, destructor);
  __builtin_unreachable();
}
