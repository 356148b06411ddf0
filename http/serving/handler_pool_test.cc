#include "http/serving/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "http/serving/blocking.h"
#include "http/serving/gate_test.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Waits until done() holds, at most 30 s; whether it did.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Work that waits at the first gate inside depth nested Blocking scopes
// (none: it holds its CPU while it waits), then at the second after them.
struct Held {
  Gate in_scope;
  Gate after_scope;
  std::atomic<int> begun{0};
  std::atomic<int> past_scope{0};
  std::atomic<int> ended{0};

  std::function<void()> Work(int depth) {
    return [this, depth] {
      ++begun;
      {
        std::optional<Blocking> outer;
        std::optional<Blocking> inner;
        if (depth >= 1) outer.emplace();
        if (depth >= 2) inner.emplace();
        in_scope.Pass();
      }
      ++past_scope;
      after_scope.Pass();
      ++ended;
    };
  }
};

// As many pieces of work run at once as there are CPUs, one more for each
// inside a Blocking scope up to twice the CPUs plus 4 threads; the rest wait
// in the queue. A piece whose scope ends waits for a CPU, ahead of the
// pieces not yet begun.
TEST(HandlerPoolTest, RunsAsManyAsTheCpusPlusOneForEachBlockedUpToTheCap) {
  static const struct {
    const char* name;
    size_t cpus;
    int pieces;
    int depth;        // Blocking scopes each piece waits in
    int begun;        // pieces begun while all wait in their scopes
    int past_scope;   // of them, those that get a CPU once the scopes end
  } kCases[] = {
      {"computing work: as many as the CPUs", 2, 4, 0, 2, 2},
      {"no CPUs counts as one", 0, 3, 0, 1, 1},
      {"blocked work: up to twice the CPUs plus 4", 2, 10, 1, 8, 2},
      {"nested scopes count as one", 1, 8, 2, 6, 1},
      {"fewer blocked than the cap: all begin", 3, 5, 1, 5, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Held held;
    {
      HandlerPool pool(c.cpus);
      for (int i = 0; i < c.pieces; ++i) ASSERT_TRUE(pool.Run(held.Work(c.depth)));
      const int blocked = c.depth > 0 ? c.begun : 0;
      ASSERT_TRUE(eventually([&] {
        const auto a = pool.Look();
        return held.begun == c.begun && a.Blocked == blocked && a.Computing == c.begun - blocked;
      })) << "begun " << held.begun;
      auto a = pool.Look();
      EXPECT_EQ(a.Threads, c.begun);
      EXPECT_EQ(a.Queued, static_cast<size_t>(c.pieces - c.begun));
      EXPECT_EQ(a.Begun, static_cast<uint64_t>(c.begun));
      EXPECT_FALSE(a.Idle);

      held.in_scope.Open();
      ASSERT_TRUE(eventually([&] { return held.past_scope == c.past_scope && pool.Look().Computing == c.past_scope; }))
          << "past their scopes " << held.past_scope;
      a = pool.Look();
      EXPECT_EQ(a.Blocked, c.begun - c.past_scope) << "pieces waiting for a CPU after their scope";
      EXPECT_EQ(a.Queued, static_cast<size_t>(c.pieces - c.begun)) << "work began ahead of a resuming piece";
      EXPECT_EQ(held.begun, c.begun);

      held.after_scope.Open();
      ASSERT_TRUE(eventually([&] { return held.ended == c.pieces && pool.Look().Idle; })) << "ended " << held.ended;
      EXPECT_EQ(pool.Look().Begun, static_cast<uint64_t>(c.pieces));
    }
  }
}

// A Blocking scope on a thread that is not the pool's frees none of the
// pool's CPUs.
TEST(HandlerPoolTest, ABlockingScopeOutsideThePoolChangesNothing) {
  Held held;
  HandlerPool pool(1);
  ASSERT_TRUE(pool.Run(held.Work(0)));
  ASSERT_TRUE(eventually([&] { return held.begun == 1; }));
  {
    const Blocking here;
    ASSERT_TRUE(pool.Run(held.Work(0)));
    const auto a = pool.Look();
    EXPECT_EQ(a.Computing, 1);
    EXPECT_EQ(a.Blocked, 0);
    EXPECT_EQ(a.Threads, 1) << "a thread was started for the second piece";
    EXPECT_EQ(a.Queued, 1u);
  }
  held.in_scope.Open();
  held.after_scope.Open();
  ASSERT_TRUE(eventually([&] { return held.ended == 2 && pool.Look().Idle; }));
}

}  // namespace
}  // namespace http
