#include "http/serving/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "http/serving/gate_test.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs f on loop's thread and waits for it.
void onLoop(EventLoop& loop, const std::function<void()>& f) {
  std::promise<void> done;
  loop.Post([&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready) << "the loop never ran the work";
}

// What a coroutine under test saw, written on the loop and read by the test
// after a round trip through the loop (or its end).
struct Seen {
  std::atomic<bool> waiting{false};  // the coroutine is about to hand off
  std::atomic<bool> resumed{false};
  std::thread::id resumed_on;
  size_t granted = 0;
};

// Starts task on loop, which must run, and returns once the coroutine has
// handed off: it sets seen.waiting on the loop just before it suspends, in
// the same turn of the loop as the hand-off, so one more round trip after
// it has been seen puts the hand-off behind.
void startAndAwaitHandoff(EventLoop& loop, LoopTask<void> task, Seen& seen) {
  onLoop(loop, [&] { boost::asio::co_spawn(loop.Context().get_executor(), std::move(task), boost::asio::detached); });
  const auto give_up = Clock::now() + 30s;
  while (!seen.waiting && Clock::now() < give_up) onLoop(loop, [] {});
  ASSERT_TRUE(seen.waiting) << "the coroutine never began";
  onLoop(loop, [] {});
}

LoopTask<void> awaitGrant(EventLoop& loop, memory::Budget& budget, size_t n,
                          std::optional<Clock::time_point> deadline, Seen& seen, std::shared_ptr<int> held) {
  seen.waiting = true;
  memory::Reservation r = co_await AwaitGrant(loop, budget, n, deadline);
  seen.granted = r.Bytes();
  seen.resumed_on = std::this_thread::get_id();
  seen.resumed = true;
  (void)held;
}

std::thread::id loopThread(EventLoop& loop) {
  std::thread::id id;
  onLoop(loop, [&] { id = std::this_thread::get_id(); });
  return id;
}

// The grant, whether it comes at once, from another thread or not before
// the deadline, resumes the waiter on its loop's thread with what it got.
TEST(AwaitGrantTest, TheWaiterResumesOnItsLoopWithTheGrantOrNothingAtTheDeadline) {
  static const struct {
    const char* name;
    bool full;              // the budget is taken when the wait begins
    bool released;          // another thread then gives it back
    bool deadline_passed;   // the deadline has passed already (else an hour away)
    bool deadline;          // there is a deadline at all
    size_t want_granted;
  } kCases[] = {
      {"free, no deadline: granted from the queueing itself", false, false, false, false, 6},
      {"free, deadline far: granted, the timer cancelled", false, false, false, true, 6},
      {"full, given back by another thread", true, true, false, false, 6},
      {"full, deadline passed: nothing", true, false, true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    memory::Budget budget(10);
    EventLoop loop;
    ASSERT_TRUE(loop.Start());
    const std::thread::id loop_id = loopThread(loop);
    std::optional<memory::Reservation> taken;
    if (c.full) taken = budget.TryReserve(10);
    std::optional<Clock::time_point> deadline;
    if (c.deadline) deadline = c.deadline_passed ? Clock::now() - 1s : Clock::now() + 1h;
    Seen seen;
    startAndAwaitHandoff(loop, awaitGrant(loop, budget, 6, deadline, seen, nullptr), seen);
    if (c.released) std::thread([&] { taken.reset(); }).join();
    const auto give_up = Clock::now() + 30s;
    while (!seen.resumed && Clock::now() < give_up) onLoop(loop, [] {});
    ASSERT_TRUE(seen.resumed);
    EXPECT_EQ(seen.resumed_on, loop_id);
    EXPECT_EQ(seen.granted, c.want_granted);
    // What was granted went back with the reservation; nothing is left
    // queued.
    taken.reset();
    EXPECT_EQ(budget.InUse(), 0u);
    EXPECT_EQ(budget.TryReserve(10).Bytes(), 10u);
  }
}

// A waiter whose loop has ended is destroyed, never resumed, once the
// budget withdraws its waiters: what its frame holds goes with it.
TEST(AwaitGrantTest, AWaiterOfAnEndedLoopIsDestroyedWithoutResuming) {
  static const struct {
    const char* name;
    bool deadline;
  } kCases[] = {{"no deadline", false}, {"a deadline pending", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    memory::Budget budget(10);
    auto taken = budget.TryReserve(10);
    auto loop = std::make_unique<EventLoop>();
    ASSERT_TRUE(loop->Start());
    const auto held = std::make_shared<int>(0);
    Seen seen;
    std::optional<Clock::time_point> deadline;
    if (c.deadline) deadline = Clock::now() + 1h;
    startAndAwaitHandoff(*loop, awaitGrant(*loop, budget, 6, deadline, seen, held), seen);
    loop->Stop();
    loop->Join();
    budget.CancelWaiters();
    loop.reset();
    EXPECT_FALSE(seen.resumed);
    EXPECT_EQ(held.use_count(), 1) << "the waiter's frame outlived its loop";
  }
}

LoopTask<void> runOnPool(EventLoop& loop, HandlerPool& pool, Gate& gate, std::atomic<std::thread::id>& ran_on,
                         Seen& seen, std::shared_ptr<int> held) {
  seen.waiting = true;
  co_await RunOnPool(loop, pool, [&] {
    gate.Pass();
    ran_on = std::this_thread::get_id();
  });
  // The work's writes are seen here, on the loop.
  seen.granted = ran_on.load() == std::thread::id() ? 0 : 1;
  seen.resumed_on = std::this_thread::get_id();
  seen.resumed = true;
  (void)held;
}

// The work runs on a thread of the pool, and the coroutine goes on on its
// loop after it, seeing what the work did.
TEST(RunOnPoolTest, WorkRunsOnThePoolAndTheCoroutineResumesOnItsLoopAfterIt) {
  HandlerPool pool(2);
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  const std::thread::id loop_id = loopThread(loop);
  Gate gate;
  std::atomic<std::thread::id> ran_on{};
  Seen seen;
  startAndAwaitHandoff(loop, runOnPool(loop, pool, gate, ran_on, seen, nullptr), seen);
  // The loop is free while the work waits at the gate.
  onLoop(loop, [] {});
  EXPECT_FALSE(seen.resumed);
  gate.Open();
  const auto give_up = Clock::now() + 30s;
  while (!seen.resumed && Clock::now() < give_up) onLoop(loop, [] {});
  ASSERT_TRUE(seen.resumed);
  EXPECT_EQ(seen.resumed_on, loop_id);
  EXPECT_NE(ran_on.load(), loop_id);
  EXPECT_EQ(seen.granted, 1u) << "the coroutine resumed without seeing the work's end";
}

// Work whose loop ends while it runs runs to its end; the coroutine is then
// destroyed with the loop, never resumed.
TEST(RunOnPoolTest, ACoroutineWhoseLoopEndedWhileItsWorkRanIsDestroyedWithoutResuming) {
  auto pool = std::make_unique<HandlerPool>(2);
  auto loop = std::make_unique<EventLoop>();
  ASSERT_TRUE(loop->Start());
  Gate gate;
  std::atomic<std::thread::id> ran_on{};
  Seen seen;
  const auto held = std::make_shared<int>(0);
  startAndAwaitHandoff(*loop, runOnPool(*loop, *pool, gate, ran_on, seen, held), seen);
  loop->Stop();
  loop->Join();
  gate.Open();
  pool.reset();  // waits for the work to end
  EXPECT_NE(ran_on.load(), std::thread::id()) << "the work did not run to its end";
  loop.reset();
  EXPECT_FALSE(seen.resumed);
  EXPECT_EQ(held.use_count(), 1) << "the coroutine's frame outlived its loop";
}

}  // namespace
}  // namespace http
