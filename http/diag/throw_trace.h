#ifndef HTTP_DIAG_THROW_TRACE_H_
#define HTTP_DIAG_THROW_TRACE_H_

#include <string>
#include <typeinfo>

namespace http {

// Lets ThrowTraceScope record: until this is called, every throw goes
// straight on to the runtime. The throw hook (throw_hook.cc, linked only
// into the programs that want traces) replaces the runtime's throw for the
// whole process, to look at the thrower's stack before it unwinds; the
// recording itself waits for this call, made once at start. Without the
// hook, nothing is recorded and traces are empty.
void InstallThrowTrace();

// For the throw hook: records the throw of object, of type, when a
// ThrowTraceScope lives on this thread and InstallThrowTrace() was called.
void NoteThrow(const void* object, const std::type_info* type);

// By the time a catch block runs, the frames that threw are gone. So while a
// ThrowTraceScope lives on a thread, every throw on that thread records its
// stack, tied to the exception object it throws; a catch block then asks for
// the stack of the exception it holds, whatever was thrown and caught before.
class ThrowTraceScope {
 public:
  // Starts recording on this thread, forgetting what earlier scopes recorded.
  ThrowTraceScope();
  // Stops recording; a scope that was live on this thread before resumes.
  ~ThrowTraceScope();
  ThrowTraceScope(const ThrowTraceScope&) = delete;
  ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;

  // The stack where the exception being handled was thrown, as text; empty
  // when this scope did not see that throw (it was thrown on another thread,
  // before the scope, or more than kKeptThrows throws ago).
  // REQUIRES: called inside a catch block.
  static std::string CurrentTrace();

  // The most recent throws whose stacks are kept.
  static constexpr int kKeptThrows = 8;

 private:
  bool was_recording_;
};

}  // namespace http

#endif  // HTTP_DIAG_THROW_TRACE_H_
