#ifndef HTTP_SERVING_HANDOFF_H_
#define HTTP_SERVING_HANDOFF_H_

// The two places where a connection's coroutine leaves its loop's thread
// and comes back to it: the wait for a budget's grant, and the run of a
// handler on the pool. Either way the coroutine resumes on its loop's
// thread, through the loop's inbox, and never before its wait has begun;
// where the loop ends first (or the budget withdraws its waiters), the
// coroutine is destroyed without resuming, and what its frame owns with it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "http/serving/event_loop.h"
#include "http/serving/handler_pool.h"
#include "http/serving/loop_socket.h"
#include "memory/budget.h"

namespace http {

// Waits, holding no thread, until n bytes of budget are set aside or the
// deadline (on loop's timer) passes; gives what was granted, or an empty
// reservation at the deadline. The grant may come from any thread that
// gives bytes back, or from the queueing itself. REQUIRES: called on loop's
// thread; 0 < n <= budget.Capacity().
LoopTask<memory::Reservation> AwaitGrant(EventLoop& loop, memory::Budget& budget, size_t n,
                                         std::optional<std::chrono::steady_clock::time_point> deadline);

// Runs work on a thread of pool, then resumes on loop; where the pool has no
// thread and can start none, runs work on loop itself. Work that has begun
// on the pool runs to its end even when loop ends meanwhile, so it must not
// need loop. REQUIRES: called on loop's thread.
LoopTask<void> RunOnPool(EventLoop& loop, HandlerPool& pool, std::function<void()> work);

}  // namespace http

#endif  // HTTP_SERVING_HANDOFF_H_
