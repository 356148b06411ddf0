// What the built koch on port 3000 holds for request heads that have not
// ended yet: many connections each send a head of many fields just under
// the head limit, never the blank line. Each such head must cost koch less
// than twice its bytes, whatever the shape of its fields; and what the heads
// that ended held goes back while others are still open.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/koch_fixture.h"
#include "tests/serving.h"

namespace {

using namespace std::chrono_literals;
using testing_http::Connection;
using testing_serving::ServerProcess;

constexpr uint16_t kPort = 3000;
constexpr size_t kConnections = 50;
// Just under the head limit of 1 MiB + 4 KiB.
constexpr size_t kHeadBytes = 1'050'000;
const std::string kGetPippo = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n";

class KochHeadMemoryTest : public testing_serving::KochTest {
 protected:
  KochHeadMemoryTest() : KochTest(KOCH_PATH) {}
};

TEST_F(KochHeadMemoryTest, HeadsNotYetEndedCostLessThanTwiceTheirBytes) {
  static const struct {
    const char* Name;
    const char* Field;
  } kCases[] = {
      {"a:\\n", "a:\n"},
      {"a:\\r\\n", "a:\r\n"},
      {"X-Foo: 1\\r\\n", "X-Foo: 1\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // A koch of its own for each shape, so that what one left with the
    // allocator is not counted for the next.
    if (!koch_) koch_ = ServerProcess::Koch(KOCH_PATH);
    ASSERT_TRUE(koch_->ok()) << koch_->Log();
    const pid_t pid = koch_->pid();
    // Warm up, so that the pool threads and the allocator reach their level.
    for (int i = 0; i < 100; ++i) {
      const auto r = testing_http::Get(kPort, kGetPippo);
      ASSERT_TRUE(r && r->Status == 200);
    }
    const size_t before = testing_serving::SettledResidentKiB(pid);

    const std::string start = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n";
    const std::string field = c.Field;
    std::string head = start;
    while (head.size() + field.size() <= kHeadBytes) head += field;
    std::vector<std::unique_ptr<Connection>> conns;
    for (size_t i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<Connection>(kPort));
      ASSERT_TRUE(conns.back()->ok());
      conns.back()->Send(head);
    }
    const size_t sent = kConnections * head.size();
    const size_t held = testing_serving::SettledResidentKiB(pid);
    const size_t grown = held > before ? (held - before) * 1024 : 0;
    std::printf("%zu heads of %zu fields \"%s\" (%zu bytes each): resident %zu KiB before, %zu KiB held, "
                "%.2f bytes held per byte sent\n",
                kConnections, (head.size() - start.size()) / field.size(), c.Name, head.size(), before, held,
                static_cast<double>(grown) / static_cast<double>(sent));
    if (!testing_serving::kSanitizedMemory) {
      EXPECT_LT(grown, 2 * sent) << "resident KiB: " << before << " before, " << held << " held";
    }

    // A new client is served meanwhile, and each head, once ended, is
    // answered: the fields were kept, not dropped.
    const auto fresh = testing_http::Get(kPort, kGetPippo);
    EXPECT_TRUE(fresh && fresh->Status == 200);
    for (auto& conn : conns) conn->Send("\r\n");
    for (auto& conn : conns) {
      const auto r = conn->ReadReply(false, 20000);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Status, 200);
    }
    conns.clear();
    EXPECT_EQ(testing_serving::SanitizerReports(koch_->Stop()), "");
    koch_.reset();
  }
}

// Long heads that ended give their memory back while another is still
// unfinished: kFlood connections each send a 40 KB head, more than the
// head budget lets koch read at once, and their clients close, while one
// more connection holds a 500 KB head open throughout. Within kGiveBack
// koch's resident memory is back within kNearKiB of where it was before.
// (Each allocator arena keeps the free memory at its top, up to the trim
// threshold koch sets, so "near" is some MB per arena: with a trim that
// waited for every head to end, koch stayed 80 to 95 MB above where it
// was, and came back to 34 to 47 MB above it with a trim on the budget's
// fall.)
TEST_F(KochHeadMemoryTest, HeadsThatEndedGiveTheirMemoryBackWhileAnotherIsStillOpen) {
  constexpr size_t kFlood = 3000;
  constexpr size_t kFloodHeadBytes = 40'000;
  // The looks every 250 ms and the trims, many times over.
  constexpr auto kGiveBack = 5s;
  constexpr size_t kNearKiB = 48 << 10;
  if (testing_serving::RaiseOpenFileLimit(kFlood + 100) < kFlood + 100) {
    GTEST_SKIP() << "needs " << kFlood + 100 << " open files";
  }
  const pid_t pid = koch_->pid();
  for (int i = 0; i < 100; ++i) {
    const auto r = testing_http::Get(kPort, kGetPippo);
    ASSERT_TRUE(r && r->Status == 200);
  }
  const size_t before = testing_serving::SettledResidentKiB(pid);

  auto unfinished = [](size_t bytes) {
    std::string head = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n";
    while (head.size() + 3 <= bytes) head += "a:\n";
    return head;
  };
  Connection held(kPort);
  ASSERT_TRUE(held.ok());
  held.Send(unfinished(500'000));
  {
    // Each is taken in whole by the sockets' buffers, read by koch or not.
    const std::string head = unfinished(kFloodHeadBytes);
    std::vector<std::unique_ptr<Connection>> conns;
    for (size_t i = 0; i < kFlood; ++i) {
      conns.push_back(std::make_unique<Connection>(kPort));
      ASSERT_TRUE(conns.back()->ok());
      conns.back()->Send(head);
    }
    const size_t peak = testing_serving::SettledResidentKiB(pid);
    std::printf("resident %zu KiB before, %zu KiB with %zu heads of %zu bytes and one of 500 KB\n", before, peak,
                kFlood, kFloodHeadBytes);
  }  // the clients close

  const auto began = std::chrono::steady_clock::now();
  size_t now = testing_serving::ResidentKiB(pid);
  while (now > before + kNearKiB && std::chrono::steady_clock::now() - began < kGiveBack) {
    std::this_thread::sleep_for(100ms);
    now = testing_serving::ResidentKiB(pid);
  }
  // And stays there.
  now = std::max(now, testing_serving::SettledResidentKiB(pid));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("after the close: %zu KiB, %lld ms on\n", now, static_cast<long long>(took.count()));
  if (!testing_serving::kSanitizedMemory) {
    EXPECT_LE(now, before + kNearKiB) << "resident KiB " << before << " before, " << now << " " << took.count()
                                      << " ms after the close";
  }

  // The held head was kept all along: ended now, it is answered.
  held.Send("\r\n");
  const auto r = held.ReadReply(false, 20000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 200);
}

}  // namespace
