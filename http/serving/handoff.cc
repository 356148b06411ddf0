#include "http/serving/handoff.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

namespace http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Each wait below is made as a named operation (deferred), then awaited:
// its initiation and arguments live in the coroutine's frame, and no
// temporary of the co_await expression owns anything. Some compilers (g++
// 12) destroy such temporaries twice.

// A wait for a grant, shared by its two ends: the budget's callback, on
// any thread, and the deadline's, on the loop.
struct GrantWait {
  std::unique_ptr<memory::Budget::Ticket> ticket;
  std::atomic<bool> fired{false};  // the grant or the deadline has come
};

// The coroutine's handler and what it resumes through: whichever end comes
// first hands it to the loop's inbox, the other finds it fired.
template <typename Handler>
class GrantResume {
 public:
  GrantResume(Handler h, std::shared_ptr<GrantWait> w, EventLoop& l)
      : then_(std::move(h)), wait_(std::move(w)), loop_(l) {}

  static void Fire(const std::shared_ptr<GrantResume>& r) {
    if (!r->wait_->fired.exchange(true, std::memory_order_acq_rel)) {
      r->loop_.Post([r] { asio::post(std::move(r->then_)); });
    }
  }

 private:
  Handler then_;
  std::shared_ptr<GrantWait> wait_;
  EventLoop& loop_;
};

struct StartGrantWait {
  template <typename Handler>
  void operator()(Handler handler, EventLoop* loop, memory::Budget* budget, size_t n,
                  std::optional<Clock::time_point> deadline, std::shared_ptr<GrantWait> wait,
                  LoopTimer* timer) const {
    using Resume = GrantResume<Handler>;
    auto resume = std::make_shared<Resume>(std::move(handler), wait, *loop);
    // The grant may come at once, from Queue itself: the inbox puts the
    // resumption after this initiation has returned.
    wait->ticket = budget->Queue(n, [resume] { Resume::Fire(resume); });
    if (deadline) {
      timer->expires_at(*deadline);
      timer->async_wait([resume](const boost::system::error_code&) { Resume::Fire(resume); });
    }
  }
};

struct StartOnPool {
  template <typename Handler>
  void operator()(Handler handler, EventLoop* loop, HandlerPool* pool, std::function<void()>* work,
                  bool* refused) const {
    // Shared, since the pool's queue takes only what can be copied.
    auto resume = std::make_shared<Handler>(std::move(handler));
    if (!pool->Run([resume, loop, work] {
          (*work)();
          loop->Post([resume] { asio::post(std::move(*resume)); });
        })) {
      *refused = true;
      asio::post(std::move(*resume));
    }
  }
};

}  // namespace

// The frame lives while either end holds the handler: the ticket's callback
// until the grant or the budget's CancelWaiters, the timer's wait until it
// fires, is cancelled, or the loop's io_context goes.
LoopTask<memory::Reservation> AwaitGrant(EventLoop& loop, memory::Budget& budget, size_t n,
                                         std::optional<Clock::time_point> deadline) {
  LoopTimer timer(co_await asio::this_coro::executor);
  const auto wait = std::make_shared<GrantWait>();
  auto granted = asio::async_initiate<const asio::deferred_t&, void()>(StartGrantWait{}, asio::deferred, &loop,
                                                                       &budget, n, deadline, wait, &timer);
  co_await std::move(granted);
  timer.cancel();
  co_return wait->ticket->Take();
}

// The pool's thread touches work and what it uses while the coroutine is
// suspended; the inbox's lock orders that before the resumption.
LoopTask<void> RunOnPool(EventLoop& loop, HandlerPool& pool, std::function<void()> work) {
  bool refused = false;
  auto ran = asio::async_initiate<const asio::deferred_t&, void()>(StartOnPool{}, asio::deferred, &loop, &pool,
                                                                   &work, &refused);
  co_await std::move(ran);
  if (refused) work();
}

}  // namespace http
