#include "http/serving/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// Work that threads post at once, each a few times in a row, all runs, once
// each and on the loop's thread: none waits behind a signal that was taken
// before it was queued.
TEST(EventLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopOnceEach) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  std::promise<std::thread::id> loop_thread;
  loop.Post([&] { loop_thread.set_value(std::this_thread::get_id()); });
  auto first = loop_thread.get_future();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the first work never ran";
  const std::thread::id loop_id = first.get();

  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  std::vector<int> runs(kThreads * kPosts, 0);  // touched on the loop alone
  std::atomic<int> elsewhere{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop.Post([&, k = t * kPosts + i] {
          ++runs[static_cast<size_t>(k)];
          if (std::this_thread::get_id() != loop_id) ++elsewhere;
          if (++done == kThreads * kPosts) all_done.set_value();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready) << done << " ran";
  loop.Stop();
  loop.Join();
  EXPECT_EQ(elsewhere, 0);
  for (size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k], 1) << "work " << k;
}

// A stop from another thread ends the loop's thread; work posted after it
// never runs, and is destroyed with the loop.
TEST(EventLoopTest, StopFromAnotherThreadEndsTheLoopAndLaterWorkIsDroppedUnrun) {
  auto loop = std::make_unique<EventLoop>();
  ASSERT_TRUE(loop->Start());
  std::thread([&] { loop->Stop(); }).join();
  loop->Join();
  bool ran = false;
  const auto held = std::make_shared<int>(0);
  loop->Post([&ran, held] { ran = true; });
  EXPECT_EQ(held.use_count(), 2);
  loop.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace http
