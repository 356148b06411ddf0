// The built liste, run as a user would run it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/process.h"

namespace {

using testing_process::Options;
const auto RunProgram = testing_process::Run;
using testing_process::Stream;

const std::string kListe = LISTE_PATH;

// Each row departs from the plain run in one respect only, and one set of checks serves them all,
// since the result must not depend on any of it.
TEST(ListeProgramTest, PrintsOneAndNothingElseWhateverItIsGiven) {
  static const struct {
    const char* name;
    Options options;
  } kCases[] = {
      {"plain", {}},
      {"arguments", {.args = {"--help", "-v", "x y", ""}}},
      {"empty environment", {.env = std::vector<std::string>{}}},
      {"odd environment",
       {.env = std::vector<std::string>{"LANG=it_IT.UTF-8", "POSIXLY_CORRECT=1", "LISTE=2"}}},
      {"standard input with data", {.stdin_data = "3\nciao\n"}},
      {"standard input closed", {.stdin_closed = true}},
  };
  for (const auto& tc : kCases) {
    // The EXPECTs let the loop go on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(tc.name);
    const auto r = RunProgram(kListe, tc.options);
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

// Writing to /dev/full fails with ENOSPC, writing to a closed descriptor with EBADF; the error
// column holds the system's text for each.
TEST(ListeProgramTest, FailedWriteIsReportedWithStatusOne) {
  static const struct {
    const char* name;
    Stream out;
    const char* error;
  } kCases[] = {
      {"full device", {.mode = Stream::Mode::kFile, .path = "/dev/full"}, "No space left on device"},
      {"standard output closed", {.mode = Stream::Mode::kClosed}, "Bad file descriptor"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const auto r = RunProgram(kListe, {.out = tc.out});
    EXPECT_EQ(r.exit_code, 1);
    // Compares all of standard error, so the message must appear exactly once: "liste: write
    // error: Bad file descriptor\n" for the closed case.
    EXPECT_EQ(r.err, std::string("liste: write error: ") + tc.error + "\n");
  }
}

// SIGPIPE's default action kills the writer inside its write, before it could print an error,
// hence the empty standard error.
TEST(ListeProgramTest, BrokenPipeEndsTheProcessBySignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the reader is gone before liste writes
  const auto r = RunProgram(kListe, {.out = {.mode = Stream::Mode::kFd, .fd = fds[1]}});
  ::close(fds[1]);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

}  // namespace
