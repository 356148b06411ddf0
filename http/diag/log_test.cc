#include "http/diag/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http {
namespace {

std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLogLine, PrefixAndLineFeed) {
  static const struct {
    std::string_view Name;
    std::tm Time;
    std::string_view Msg;
    std::string_view Want;
  } kCases[] = {
      {"plain", makeTm(2009, 11, 10, 23, 0, 0), "http: hello", "2009/11/10 23:00:00 http: hello\n"},
      {"padded fields", makeTm(2024, 1, 2, 3, 4, 5), "x", "2024/01/02 03:04:05 x\n"},
      {"line feed kept single", makeTm(1999, 12, 31, 23, 59, 59), "bye\n",
       "1999/12/31 23:59:59 bye\n"},
      {"empty message", makeTm(2000, 2, 29, 0, 0, 0), "", "2000/02/29 00:00:00 \n"},
      {"several lines, one prefix", makeTm(2024, 6, 7, 8, 9, 10), "http: panic\ntrace 1\ntrace 2",
       "2024/06/07 08:09:10 http: panic\ntrace 1\ntrace 2\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FormatLogLine(c.Time, c.Msg), c.Want);
  }
}

// Collects everything written to a pipe until its write end closes.
class PipeReader {
 public:
  PipeReader() {
    int fds[2];
    ok_ = ::pipe(fds) == 0;
    if (!ok_) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PipeReader() { Finish(); }

  bool Ok() const { return ok_; }
  int WriteFd() const { return write_fd_; }

  // Closes the write end and returns all that was read.
  const std::string& Finish() {
    if (write_fd_ >= 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    if (read_fd_ >= 0) {
      ::close(read_fd_);
      read_fd_ = -1;
    }
    return text_;
  }

 private:
  bool ok_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
  std::string text_;
};

// Whether s starts with "dddd/dd/dd dd:dd:dd " (digits where d stands).
bool hasPrefixShape(std::string_view s) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

std::string localPrefix(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return FormatLogLine(local, "").substr(0, 20);
}

TEST(LogLineTo, WritesOnePrefixedLineInLocalTime) {
  PipeReader pipe;
  ASSERT_TRUE(pipe.Ok());
  const std::time_t before = std::time(nullptr);
  LogLineTo(pipe.WriteFd(), "http: Accept error: too many open files; retrying in 5ms");
  const std::time_t after = std::time(nullptr);
  const std::string& out = pipe.Finish();

  ASSERT_TRUE(hasPrefixShape(out)) << out;
  EXPECT_EQ(out.substr(20), "http: Accept error: too many open files; retrying in 5ms\n");
  const std::string prefix = out.substr(0, 20);
  EXPECT_TRUE(prefix == localPrefix(before) || prefix == localPrefix(after)) << prefix;
}

// Lines longer than a pipe takes at once, from many threads: each arrives
// whole.
TEST(LogLineTo, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  constexpr size_t kFill = 70000;

  PipeReader pipe;
  ASSERT_TRUE(pipe.Ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, fd = pipe.WriteFd()] {
      for (int i = 0; i < kLines; ++i) {
        std::string msg = "t";
        msg += std::to_string(t);
        msg += " n";
        msg += std::to_string(i);
        msg += ' ';
        msg.append(kFill, static_cast<char>('a' + t));
        LogLineTo(fd, msg);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string& out = pipe.Finish();

  std::set<std::pair<int, int>> seen;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated line at " << pos;
    const std::string_view line(out.data() + pos, end - pos);
    ASSERT_TRUE(hasPrefixShape(line)) << "bad line start at " << pos;
    int t = -1;
    int i = -1;
    int used = 0;
    const std::string head(line.substr(20, 16));
    ASSERT_EQ(std::sscanf(head.c_str(), "t%d n%d %n", &t, &i, &used), 2) << head;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::string_view fill = line.substr(20 + static_cast<size_t>(used));
    ASSERT_EQ(fill.size(), kFill) << "line t" << t << " n" << i;
    ASSERT_EQ(fill.find_first_not_of(static_cast<char>('a' + t)), std::string_view::npos)
        << "line t" << t << " n" << i << " holds another line's bytes";
    EXPECT_TRUE(seen.emplace(t, i).second);
    pos = end + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
}

// Nobody reads the pipe for a while: adding lines never waits for it.
// Once the queue is full, lines are dropped and counted, and when the
// reader comes, a line says how many went missing; every line that did
// arrive is whole.
TEST(AsyncLogTest, AReaderThatDoesNotKeepUpHoldsUpNobody) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr size_t kFill = 1000;
  constexpr int kLines = 3000;  // some 3 MB: more than the pipe and the queue hold
  std::string out;
  std::thread reader;
  {
    AsyncLog log(fds[1]);
    for (int i = 0; i < kLines; ++i) {
      log.Add("line " + std::to_string(i) + " " + std::string(kFill, 'x') + "\n");
    }
    EXPECT_GT(log.Dropped(), 0u);
    EXPECT_LT(log.Dropped(), static_cast<uint64_t>(kLines));
    // The reader comes; one more line carries the count out. Until the
    // writer has made room in the queue that line is dropped too, so it is
    // added again until it is taken.
    reader = std::thread([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    });
    for (int tries = 0; tries < 10000; ++tries) {
      const uint64_t dropped = log.Dropped();
      log.Add("last\n");
      if (log.Dropped() == dropped) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }  // waits for the queue to be written
  ::close(fds[1]);
  reader.join();
  ASSERT_NE(out.find("last\n"), std::string::npos);
  EXPECT_NE(out.find(" log lines dropped: standard error did not keep up\n"), std::string::npos);
  size_t whole = 0;
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(out.data() + pos, end - pos);
    if (line.starts_with("line ")) {
      ASSERT_EQ(line.size() - line.find(' ', 5) - 1, kFill) << "a line arrived cut: " << line.substr(0, 20);
      ++whole;
    }
    pos = end + 1;
  }
  EXPECT_GT(whole, 0u);
  ::close(fds[0]);
}

}  // namespace
}  // namespace http
