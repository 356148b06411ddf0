#ifndef HTTP_SERVING_LOOP_SOCKET_H_
#define HTTP_SERVING_LOOP_SOCKET_H_

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

// How AsyncWaitAfterDrain waits. With HTTP_LOOP_SOCKET_REACTOR_WAIT 1 it
// queues an operation of its own with Asio's epoll reactor, as the
// reactor's own operations are queued, which depends on how that reactor
// treats them: that was checked against the reactors of Boost 1.81 and 1.83
// (epoll_reactor::start_op and reactor_op's statuses), and the wait is used
// only there. Anywhere else it is Asio's public wait for readability, which
// re-arms the socket's registration with an epoll_ctl at every wait. What
// the own wait saves is measured beside AsyncWaitAfterDrain. A build may
// set the macro to 0 to take the public wait anywhere; both waits are built
// and tested wherever the own one is used (loop_socket_test).
#ifndef HTTP_LOOP_SOCKET_REACTOR_WAIT
#if (BOOST_VERSION / 100 == 1081 || BOOST_VERSION / 100 == 1083) && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define HTTP_LOOP_SOCKET_REACTOR_WAIT 1
#else
#define HTTP_LOOP_SOCKET_REACTOR_WAIT 0
#endif
#endif

#if HTTP_LOOP_SOCKET_REACTOR_WAIT
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace http {

// The event loops' own executor rather than a type-erased one: what a
// connection keeps (its socket, its frames, the operation it waits on)
// holds a pointer instead of a polymorphic executor.
using LoopExecutor = boost::asio::io_context::executor_type;
template <typename T>
using LoopTask = boost::asio::awaitable<T, LoopExecutor>;
using LoopTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;

// For co_await on a loop: the operation is awaited as it is (deferred),
// without a coroutine frame of its own for its initiation, and gives its
// error code in a tuple instead of throwing it.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::deferred);

// Whether ec says that the operation found nothing to do yet and would
// have had to wait.
inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// The error of a system call that has just failed, from errno.
inline boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

#if HTTP_LOOP_SOCKET_REACTOR_WAIT
namespace loop_socket_detail {

namespace ad = boost::asio::detail;

// The reactor's operation for AsyncWaitAfterDrain. The reactor performs it
// at an input event (or an error or hang-up) while it is queued, and at its
// start when such an event has come since the last one was performed. Either
// way the input has moved: it is done. That it is "exhausted" as well
// tells the reactor not to perform the next one at its start until another
// event comes, as after a read that found the end of a stream.
template <typename Handler, typename IoExecutor>
class AfterDrainOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(AfterDrainOp);

  AfterDrainOp(Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &AfterDrainOp::doPerform, &AfterDrainOp::doComplete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status doPerform(reactor_op*) { return done_and_exhausted; }

  // As the reactor's own wait completes: the operation's memory is given
  // back before the handler runs, and a null owner (the loop's shutdown)
  // destroys the handler without running it.
  static void doComplete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<AfterDrainOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    ad::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    ad::binder1<Handler, boost::system::error_code> handler(op->handler_, op->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

}  // namespace loop_socket_detail
#endif

// A connection's socket on its event loop, with a wait for input after a
// drain besides Asio's own waits.
//
// Asio registers a socket with its epoll reactor once, edge-triggered. Its
// wait for readability re-arms that registration at every wait (an
// epoll_ctl), so that input which came before the wait is seen too. A
// caller that has just read the socket dry needs no re-arm: input that
// comes after that read brings an event of its own.
class LoopSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // Waits until input (or its end, or an error) may have come since the
  // socket's last read; with the reactor's own wait, without a system call
  // of its own. REQUIRES: that read found nothing, or less than it had room
  // for; otherwise input that is there already may bring no event. The wait
  // can end with nothing to read (input that came before that read, say):
  // the caller reads, and waits again if it finds nothing. Ends with an
  // error when the socket is closed or its waits are cancelled; completes
  // as void(error_code).
  //
  // What the reactor's own wait pays, against the public one: g++ 12
  // Release builds of the same tree with Boost 1.81, one configured with
  // -DCMAKE_CXX_FLAGS=-DHTTP_LOOP_SOCKET_REACTOR_WAIT=0 as PUBLIC, in one
  // run of `bench/http_bench.sh -r 5 -d 4 -c "16 256 1024" -p
  // keepalive,keepalive2 -B PUBLIC` on 15 CPUs: the server's CPU time per
  // keep-alive /pippo request was 0.92 to 0.95 of the public wait's with
  // the servers on all 15 CPUs and 0.88 to 0.97 on 2 (medians of 5 ABBA
  // rounds at each count), its req/s 1.01 to 1.26 times as high. The
  // saving is the kernel's: `bench/instr_bench.sh` counts 3,422 user-space
  // instructions per request with the own wait and 3,391 with the public.
  template <typename Token>
  auto AsyncWaitAfterDrain(Token&& token) {
#if HTTP_LOOP_SOCKET_REACTOR_WAIT
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->startAfterDrain(std::move(handler)); }, token);
#else
    return async_wait(wait_read, std::forward<Token>(token));
#endif
  }

#if HTTP_LOOP_SOCKET_REACTOR_WAIT
 private:
  using Reactor = boost::asio::detail::reactor;

  template <typename Handler>
  void startAfterDrain(Handler handler) {
    using Op = loop_socket_detail::AfterDrainOp<Handler, LoopExecutor>;
    if (reactor_ == nullptr) reactor_ = &boost::asio::use_service<Reactor>(get_executor().context());
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, get_executor());
    auto& impl = impl_.get_implementation();
    reactor_->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }

  Reactor* reactor_ = nullptr;  // the loop's, from the first such wait on
#endif
};

}  // namespace http

#endif  // HTTP_SERVING_LOOP_SOCKET_H_
