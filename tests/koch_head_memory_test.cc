// What the built koch on port 3000 holds for request heads that have not
// ended yet: many connections each send a head of many fields just under
// the head limit, never the blank line. Each such head must cost koch less
// than twice its bytes, whatever the shape of its fields.

#include <gtest/gtest.h>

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

}  // namespace
