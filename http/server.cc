/*
 * Listens on a TCP address and serves each accepted connection in a coroutine of its own, on one
 * io_context run by several threads. Listen must succeed before Serve, which starts the accept
 * loop and blocks until the context stops, through Stop or a lasting accept error kept in fatal.
 * serveConnection only moves bytes: it asks the session for its next action, carries it out and
 * reports back what happened. The route table is passed by reference and must outlive the serving.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "http/log.h"
#include "http/session.h"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first element of the awaited tuple instead of being thrown, so the
// caller has to look at them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Each connection takes a descriptor, so the soft limit is lifted to the hard one, which needs no
// privilege. On failure the old limit stays in force.
void raiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string remoteAddr(const tcp::socket& s) {
  boost::system::error_code ec;
  const tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses; unmapping gives the plain
    // dotted form, without brackets.
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  const std::string host = a.to_string();
  return (a.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Accept errors that pass: the listener is fine, the process or the
// machine is short of something for now.
bool temporary(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted ||
         ec == boost::system::errc::interrupted || ec == boost::system::errc::resource_unavailable_try_again ||
         ec == boost::system::errc::protocol_error;
}

std::string durationText(std::chrono::milliseconds d) {
  return d >= 1s ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

// Bytes read from any connection land here before the session copies what
// it keeps, so a connection between requests holds no read buffer.
thread_local std::array<char, 65536> t_read_buffer;

// Closes after a reply: the client gets its reply and our end of the stream
// before the socket goes, and unread input sent meanwhile is drained for a
// moment so that closing does not reset the connection under the reply.
asio::awaitable<void> lingeringClose(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(s.get_executor(), 500ms);
  // Kept in a named variable because the coroutine reaches s through the lambda object, which must
  // outlive it. Whichever ends first, the drain (an error, the end of input or 1 MiB) or the 500
  // ms timer, cancels the other.
  auto drain = [&s]() -> asio::awaitable<void> {
    for (size_t total = 0; total < (1u << 20);) {
      auto [err, n] = co_await s.async_read_some(asio::buffer(t_read_buffer), kTuple);
      if (err) co_return;
      total += n;
    }
  };
  co_await (drain() || timer.async_wait(asio::use_awaitable));
}

asio::awaitable<void> serveConnection(tcp::socket s, const RouteTable& routes) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.non_blocking(true, ec);
  Session session(routes, remoteAddr(s));
  for (;;) {
    switch (session.Next()) {
      case Session::Action::kRead: {
        auto [werr] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
        if (werr) {
          session.EndOfInput();
          break;
        }
        // No co_await may come between this read and Append: the buffer belongs to the thread, and
        // another connection could overwrite it meanwhile. Non-blocking mode keeps a false
        // readiness from holding the thread; the loop then asks the session again.
        const size_t n = s.read_some(asio::buffer(t_read_buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          session.EndOfInput();
        } else {
          session.Append(std::span<const char>(t_read_buffer.data(), n));
        }
        break;
      }
      case Session::Action::kWrite: {
        // Output must give at most four pieces. Entries left over are empty buffers and add
        // nothing to the write.
        std::array<asio::const_buffer, 4> bufs;
        const auto out = session.Output();
        std::transform(out.begin(), out.end(), bufs.begin(),
                       [](std::span<const uint8_t> b) { return asio::buffer(b.data(), b.size()); });
        auto [err, n] = co_await asio::async_write(s, bufs, kTuple);
        (void)n;
        if (err) co_return;  // the client has gone
        session.Sent();
        break;
      }
      case Session::Action::kClose:
        co_await lingeringClose(s);
        co_return;
    }
  }
}

}  // namespace

struct Server::Impl {
  asio::io_context io{static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  std::optional<tcp::acceptor> acceptor;
  std::error_code fatal;

  asio::awaitable<void> acceptLoop(const RouteTable& routes) {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(io);
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (!temporary(ec)) {
          // Set before the stop, so that Serve finds it after joining its threads.
          fatal = ec;
          io.stop();
          co_return;
        }
        // Doubles up to a ceiling of 1 s: 5, 10, 20 and so on to 640 ms, then 1000. An accept that
        // succeeds resets it.
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        LogLine("http: Accept error: accept: " + ec.message() + "; retrying in " + durationText(delay));
        timer.expires_after(delay);
        co_await timer.async_wait(kTuple);
        continue;
      }
      delay = 0ms;
      asio::co_spawn(io, serveConnection(std::move(sock), routes), asio::detached);
    }
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

std::error_code Server::Listen() {
  raiseOpenFileLimit();
  const auto colon = Addr.rfind(':');
  // ":8080" gives an empty host and port 8080. Text with no colon is taken as the port alone, and
  // an empty port means 80.
  std::string host = colon == std::string::npos ? "" : Addr.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? Addr : Addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    port = port_text.empty() ? 80 : std::stoul(port_text);
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Must precede the cast to 16 bits, where 65536 would turn into 0.
  if (port > 65535) return std::make_error_code(std::errc::invalid_argument);

  auto open = [&](const tcp::endpoint& ep, bool dual) -> boost::system::error_code {
    boost::system::error_code ec;
    tcp::acceptor a(impl_->io);
    if (a.open(ep.protocol(), ec)) return ec;
    if (dual) a.set_option(asio::ip::v6_only(false), ec);
    if (a.set_option(tcp::acceptor::reuse_address(true), ec)) return ec;
    if (a.bind(ep, ec)) return ec;
    if (a.listen(asio::socket_base::max_listen_connections, ec)) return ec;
    // Stored only once it listens, so a failed attempt leaves nothing half set up for Serve to
    // find.
    impl_->acceptor.emplace(std::move(a));
    return {};
  };

  boost::system::error_code ec;
  const auto p = static_cast<uint16_t>(port);
  if (host.empty()) {
    // Every local address: IPv6 with IPv4 mapped in, or IPv4 alone where
    // the machine has no IPv6.
    ec = open(tcp::endpoint(asio::ip::address_v6::any(), p), true);
    if (ec == asio::error::address_family_not_supported || ec == asio::error::operation_not_supported) {
      ec = open(tcp::endpoint(asio::ip::address_v4::any(), p), false);
    }
  } else {
    // Parses numeric addresses only; a host name gives an error, as nothing here resolves names.
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return ec;
    ec = open(tcp::endpoint(addr, p), false);
  }
  return ec;
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  // After a bind to port 0 this is the port that the system chose.
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

std::error_code Server::Serve() {
  if (!impl_->acceptor) return std::make_error_code(std::errc::not_connected);
  const RouteTable& routes = Routes ? *Routes : DefaultRoutes();
  asio::co_spawn(impl_->io, impl_->acceptLoop(routes), asio::detached);
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread runs the context too: with 8 hardware threads, 7 are
  // started here.
  for (unsigned i = 1; i < n; ++i) pool.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : pool) t.join();
  return impl_->fatal;
}

std::error_code Server::ListenAndServe() {
  if (auto ec = Listen()) return ec;
  return Serve();
}

void Server::Stop() { impl_->io.stop(); }

}  // namespace http
