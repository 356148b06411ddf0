#include "http/diag/panic.h"

#include <gtest/gtest.h>

#include <exception>

#include <stdexcept>
#include <string>
#include <string_view>

#include "http/diag/throw_trace.h"

// The throwing functions have names of their own, kept out of line, so that
// a trace shows which of them threw.
namespace panic_test {

[[gnu::noinline]] void ThrowFirstOfTwo() { throw std::runtime_error("first"); }
[[gnu::noinline]] void ThrowSecondOfTwo() { throw std::logic_error("second"); }
[[gnu::noinline]] void ThrowAnInt() { throw 42; }

}  // namespace panic_test

namespace http {
namespace {

// Handler faults carry the stack of their throw once the hook is on, as
// the programs turn it on at start.
const bool kTraced = (InstallThrowTrace(), true);

using panic_test::ThrowAnInt;
using panic_test::ThrowFirstOfTwo;
using panic_test::ThrowSecondOfTwo;

constexpr std::string_view kFirst = "ThrowFirstOfTwo";
constexpr std::string_view kSecond = "ThrowSecondOfTwo";
constexpr std::string_view kInt = "ThrowAnInt";

TEST(PanicTest, TracesTheThrowThatEscaped) {
  static const struct {
    const char* Name;
    void (*Handler)();
    std::string_view What;
    std::string_view Thrower;     // must be in the trace
    std::string_view NotThrower;  // must not be
  } kCases[] = {
      {"one throw", [] { ThrowFirstOfTwo(); }, "first", kFirst, kSecond},
      {"caught, then another thrown",
       [] {
         try {
           ThrowFirstOfTwo();
         } catch (const std::exception&) {
         }
         ThrowSecondOfTwo();
       },
       "second", kSecond, kFirst},
      {"another thrown from the catch block",
       [] {
         try {
           ThrowFirstOfTwo();
         } catch (const std::exception&) {
           ThrowSecondOfTwo();
         }
       },
       "second", kSecond, kFirst},
      // The exception that escapes was thrown before the one caught last.
      {"rethrown after another was caught",
       [] {
         try {
           ThrowSecondOfTwo();
         } catch (const std::exception&) {
           try {
             ThrowFirstOfTwo();
           } catch (const std::exception&) {
           }
           throw;
         }
       },
       "second", kSecond, kFirst},
      {"a guarded call inside that faulted, then a throw",
       [] {
         (void)RunGuarded([] { ThrowFirstOfTwo(); });
         ThrowSecondOfTwo();
       },
       "second", kSecond, kFirst},
      {"not a std::exception, after one that was",
       [] {
         try {
           ThrowFirstOfTwo();
         } catch (const std::exception&) {
         }
         ThrowAnInt();
       },
       "unknown exception", kInt, kFirst},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const auto fault = RunGuarded(c.Handler);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->What, c.What);
    EXPECT_NE(fault->Trace.find(c.Thrower), std::string::npos) << fault->Trace;
    EXPECT_EQ(fault->Trace.find(c.NotThrower), std::string::npos) << fault->Trace;
  }
}

TEST(PanicTest, ManyThrowsCaughtInsideLeaveTheLastOneItsTrace) {
  EXPECT_FALSE(RunGuarded([] {
    for (int i = 0; i < 3 * ThrowTraceScope::kKeptThrows; ++i) {
      try {
        ThrowFirstOfTwo();
      } catch (const std::exception&) {
      }
    }
  }).has_value());
  const auto fault = RunGuarded([] {
    for (int i = 0; i < 3 * ThrowTraceScope::kKeptThrows; ++i) {
      try {
        ThrowFirstOfTwo();
      } catch (const std::exception&) {
      }
    }
    ThrowSecondOfTwo();
  });
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->What, "second");
  EXPECT_NE(fault->Trace.find(kSecond), std::string::npos) << fault->Trace;
  EXPECT_EQ(fault->Trace.find(kFirst), std::string::npos) << fault->Trace;
}

TEST(PanicTest, ThrowsBeforeTheGuardAreNotTaken) {
  // An exception thrown before the guarded call and thrown on from inside
  // it has no recorded stack: an empty trace, not another throw's.
  std::exception_ptr earlier;
  try {
    ThrowFirstOfTwo();
  } catch (...) {
    earlier = std::current_exception();
  }
  const auto fault = RunGuarded([&] {
    try {
      ThrowSecondOfTwo();
    } catch (const std::exception&) {
    }
    std::rethrow_exception(earlier);
  });
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->What, "first");
  EXPECT_EQ(fault->Trace, "");
}

}  // namespace
}  // namespace http
