#include "memory/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace memory {
namespace {

TEST(BudgetTest, ReservesWhatIsFreeAndGivesItBackWhenDropped) {
  Budget b(100);
  Reservation r60 = b.TryReserve(60);
  EXPECT_EQ(r60.Bytes(), 60u);
  EXPECT_EQ(b.TryReserve(41).Bytes(), 0u);  // does not fit; nothing is held
  EXPECT_EQ(b.InUse(), 60u);
  {
    const Reservation r40 = b.TryReserve(40);
    EXPECT_EQ(r40.Bytes(), 40u);
    EXPECT_EQ(b.InUse(), 100u);
  }
  EXPECT_EQ(b.InUse(), 60u);
  r60.ShrinkTo(10);
  EXPECT_EQ(b.InUse(), 10u);
  Reservation moved = std::move(r60);
  EXPECT_EQ(r60.Bytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from reservation is empty
  moved.Merge(b.TryReserve(5));
  EXPECT_EQ(moved.Bytes(), 15u);
  moved.Reset();
  EXPECT_EQ(b.InUse(), 0u);
  EXPECT_EQ(b.TryReserve(0).Bytes(), 0u);
}

// Tickets are granted in the order queued, each as soon as the bytes
// given back cover it, and nobody jumps the queue with TryReserve.
TEST(BudgetTest, TicketsAreGrantedInOrderAsBytesComeBack) {
  Budget b(100);
  Reservation held = b.TryReserve(90);
  std::vector<int> order;
  auto big = b.Queue(50, [&] { order.push_back(50); });
  auto small = b.Queue(10, [&] { order.push_back(10); });
  EXPECT_EQ(b.TryReserve(5).Bytes(), 0u) << "a reservation jumped the queue";
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(big->Take().Bytes(), 0u) << "taken before granted";
  // Taking withdrew the big ticket, so the small one behind it fits now.
  EXPECT_EQ(order, std::vector<int>{10});
  big = b.Queue(50, [&] { order.push_back(50); });
  held.ShrinkTo(40);
  EXPECT_EQ(order, (std::vector<int>{10, 50}));
  EXPECT_EQ(b.InUse(), 100u);
  const Reservation got = big->Take();
  EXPECT_EQ(got.Bytes(), 50u);
  EXPECT_EQ(big->Take().Bytes(), 0u) << "a ticket is granted once";
  small.reset();  // granted and never taken: its bytes go back
  EXPECT_EQ(b.InUse(), 90u);
}

// The peak counts every way bytes are taken (a reservation, a ticket
// granted at once, one granted later), even when they went back before it
// was read; each read starts the next span at the use then.
TEST(BudgetTest, PeakIsTheMostInUseSinceItWasLastTaken) {
  Budget b(100);
  EXPECT_EQ(b.TakePeak(), 0u);
  Reservation r = b.TryReserve(30);
  b.TryReserve(50).Reset();
  EXPECT_EQ(b.InUse(), 30u);
  EXPECT_EQ(b.TakePeak(), 80u);
  EXPECT_EQ(b.TakePeak(), 30u) << "a new span starts at the use then";
  b.Queue(60, [] {}).reset();  // granted at once, never taken
  EXPECT_EQ(b.TakePeak(), 90u);
  Reservation big = b.TryReserve(70);
  auto waiting = b.Queue(40, [] {});
  big.Reset();  // grants the 40 behind it
  r.Reset();
  EXPECT_EQ(b.InUse(), 40u);
  EXPECT_EQ(b.TakePeak(), 100u);
  waiting.reset();
  EXPECT_EQ(b.TakePeak(), 40u);
  EXPECT_EQ(b.TakePeak(), 0u);
}

TEST(BudgetTest, QueueGrantsAtOnceWhatIsFree) {
  Budget b(100);
  bool called = false;
  auto t = b.Queue(100, [&] { called = true; });
  EXPECT_TRUE(called);
  EXPECT_EQ(t->Take().Bytes(), 100u);
  EXPECT_EQ(b.InUse(), 0u);
}

// A callback may own the ticket it belongs to (a coroutine waiting on it);
// cancelling drops such callbacks without calling them, and the tickets
// they free withdraw cleanly.
TEST(BudgetTest, CancelledWaitersAreDroppedNotCalled) {
  Budget b(10);
  Reservation all = b.TryReserve(10);
  struct Holder {
    std::unique_ptr<Budget::Ticket> ticket;
  };
  auto holder = std::make_shared<Holder>();
  bool called = false;
  holder->ticket = b.Queue(5, [&called, keep = holder] { called = true; });
  std::weak_ptr<Holder> watch = holder;
  holder.reset();  // now only the callback keeps it
  EXPECT_FALSE(watch.expired());
  b.CancelWaiters();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  all.Reset();
  EXPECT_EQ(b.InUse(), 0u);
}

// Many threads reserve, queue and give back at once; the budget is never
// overdrawn and ends empty.
TEST(BudgetTest, StaysWithinItsCapacityUnderContention) {
  constexpr size_t kCapacity = 1000;
  Budget b(kCapacity);
  std::atomic<size_t> held{0};
  std::atomic<size_t> most{0};
  auto note = [&](size_t n) {
    const size_t now = held += n;
    size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const size_t n = 1 + static_cast<size_t>((t * 7919 + i * 104729) % 400);
        Reservation r = b.TryReserve(n);
        if (r.Bytes() == 0) {
          std::atomic<bool> granted{false};
          auto ticket = b.Queue(n, [&] { granted = true; });
          while (!granted && (i % 3 != 0)) std::this_thread::yield();
          r = ticket->Take();
          if (r.Bytes() == 0) continue;  // withdrawn before its turn
        }
        note(r.Bytes());
        held -= r.Bytes();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_EQ(b.InUse(), 0u);
}

}  // namespace
}  // namespace memory
