#include "http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "http/log.h"
#include "http/session.h"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaits an operation and gives its error code instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// After a closing reply, input is read and dropped until the client closes,
// goes quiet for kLingerIdle, or kLingerTotal has passed.
constexpr auto kLingerIdle = 5s;
constexpr auto kLingerTotal = 30s;
constexpr size_t kLingerBuffer = 16384;

std::string remoteAddr(const tcp::socket& s) {
  boost::system::error_code ec;
  const tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  const std::string host = a.to_string();
  return (a.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// The one place where a connection's failed I/O is judged. A client that
// closes, resets or stops reading ends its connection; that is no fault of
// the server's and goes unreported. Anything else is logged.
void ioFailed(const boost::system::error_code& ec, std::string_view what, const std::string& peer) {
  namespace e = asio::error;
  if (ec == e::eof || ec == e::connection_reset || ec == e::broken_pipe ||
      ec == e::operation_aborted || ec == e::not_connected || ec == e::timed_out ||
      ec == e::connection_aborted) {
    return;
  }
  LogLine("http: " + std::string(what) + " " + peer + ": " + ec.message());
}

// Runs on a strand of its own: the read and the timer race.
asio::awaitable<void> linger(tcp::socket s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kLingerBuffer);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + kLingerTotal;
  for (;;) {
    timer.expires_at(std::min(end, std::chrono::steady_clock::now() + kLingerIdle));
    auto result = co_await (s.async_read_some(asio::buffer(buffer.get(), kLingerBuffer), kNoThrow) ||
                            timer.async_wait(kNoThrow));
    if (result.index() == 1) co_return;  // quiet too long, or too long in all
    if (std::get<0>(std::get<0>(result))) co_return;  // the client has closed
  }
}

// Drops the first n bytes of buffers.
void dropFront(std::array<asio::const_buffer, 4>& buffers, size_t n) {
  for (asio::const_buffer& b : buffers) {
    const size_t k = std::min(n, b.size());
    b += k;
    n -= k;
  }
}

// Runs work on a thread of the pool; the coroutine goes on on its own loop
// afterwards.
asio::awaitable<void> onPool(HandlerPool& pool, const std::function<void()>& work) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &work](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        pool.Run([resume, &work] {
          work();
          asio::post(std::move(*resume));
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket s, const RouteTable& routes, EventLoop& loop,
                                      HandlerPool& pool) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.non_blocking(true, ec);  // for the write that is tried before waiting
  const std::string peer = remoteAddr(s);
  Session session(routes, peer);
  for (;;) {
    Session::Action next;
    {
      const EventLoop::Busy busy(loop);
      next = session.Next();
    }
    switch (next) {
      case Session::Action::kRead: {
        const std::span<char> space = session.ReadSpace();
        auto [err, n] = co_await s.async_read_some(asio::buffer(space.data(), space.size()), kNoThrow);
        if (err) {
          ioFailed(err, "read from", peer);
          session.EndOfInput();
        } else {
          session.Received(n);
        }
        break;
      }
      case Session::Action::kHandle:
        if (session.HandlerRunsLong()) {
          co_await onPool(pool, [&session] { session.Handle(); });
        } else {
          const EventLoop::Busy busy(loop);
          session.Handle();
        }
        break;
      case Session::Action::kWrite: {
        // Most replies fit the socket's send buffer: one write, no waiting.
        std::array<asio::const_buffer, 4> buffers;
        const auto out = session.Output();
        std::transform(out.begin(), out.end(), buffers.begin(),
                       [](std::span<const uint8_t> b) { return asio::buffer(b.data(), b.size()); });
        size_t written = s.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          written = 0;
          ec.clear();
        }
        if (!ec && written < asio::buffer_size(buffers)) {
          dropFront(buffers, written);
          std::tie(ec, written) = co_await asio::async_write(s, buffers, kNoThrow);
        }
        if (ec) {
          ioFailed(ec, "write to", peer);
          co_return;
        }
        session.Sent();
        break;
      }
      case Session::Action::kClose:
        if (session.ClientMaySend() || s.available(ec) > 0) {
          asio::co_spawn(asio::make_strand(loop.Context()), linger(std::move(s)), asio::detached);
        }
        co_return;
    }
  }
}

}  // namespace http
