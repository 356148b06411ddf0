#include "http/serving/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/serving/connection.h"
#include "http/serving/event_loop.h"
#include "http/serving/handler_pool.h"
#include "http/diag/log.h"
#include "http/serving/trim_rule.h"
#include "http/session/session.h"
#include "memory/budget.h"
#include "memory/limit.h"
#include "process/process.h"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Acceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;

// Connections a listener takes at most in one turn of its loop.
constexpr int kAcceptsPerTurn = 32;
// After a turn that found no second connection waiting, this many accepts
// go by before another look: a look that finds none costs a system call.
constexpr int kAcceptsBeforeLooking = 16;

// The share of the memory the process may use that buffered request heads
// may hold beyond each connection's own allowance.
constexpr size_t kHeadBudgetDivisor = 32;

// How often loop 0 looks at the pool and the head budget for the trim
// (TrimRule says when). 250 ms, as the quiet the trim waited for before;
// after a flood of 500 unfinished 1 MB heads (bench/flood.py), koch's
// resident memory came back to 27 MB, where it stayed at 39 MB without the
// trim.
constexpr auto kTrimLook = std::chrono::milliseconds(250);

// Accept errors that pass: the listener is fine, the process or the
// machine is short of something for now. (acceptNow itself goes on past a
// signal and a connection that ended before it was taken.)
bool temporary(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == e::no_buffer_space || ec == e::no_memory;
}

// Takes a connection that waits on the listener, without waiting: its
// socket, or -1 with ec set (would_block when none waits). The socket is
// left to the connection to register with its loop's reactor, and only
// when it must wait: a connection served whole at once costs the reactor
// nothing. A connection that ended before it was taken is passed over.
int acceptNow(Acceptor& a, tcp::endpoint& peer, boost::system::error_code& ec) {
  for (;;) {
    auto len = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(a.native_handle(), peer.data(), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(len);
      return fd;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    ec = LastError();
    return -1;
  }
}

std::string durationText(std::chrono::milliseconds d) {
  return d >= 1s ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

// Opens a and binds it to ep (IPv4 mapped into IPv6 when dual), with
// SO_REUSEADDR and, when asked, SO_REUSEPORT.
boost::system::error_code bindSocket(Acceptor& a, const tcp::endpoint& ep, bool dual, bool reuse_port) {
  boost::system::error_code ec;
  if (a.open(ep.protocol(), ec)) return ec;
  if (dual) a.set_option(asio::ip::v6_only(false), ec);
  if (a.set_option(tcp::acceptor::reuse_address(true), ec)) return ec;
  const int one = 1;
  if (reuse_port && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return LastError();
  }
  return a.bind(ep, ec);
}

// A socket on the endpoint that every loop's listener shares by
// SO_REUSEPORT, listening.
boost::system::error_code openListener(Acceptor& a, const tcp::endpoint& ep, bool dual) {
  if (auto ec = bindSocket(a, ep, dual, true)) return ec;
  boost::system::error_code ec;
  if (a.listen(asio::socket_base::max_listen_connections, ec)) return ec;
  // For the accepts tried without waiting.
  return a.non_blocking(true, ec);
}

// Binds a plain socket (no SO_REUSEPORT) to ep and gives it back: this
// fails while anything listens there, a group of SO_REUSEPORT listeners
// included, which a listener of our own would otherwise join. Gives the
// port bound (the one picked, for port 0).
boost::system::error_code probe(asio::io_context& io, tcp::endpoint& ep, bool dual) {
  Acceptor a(io.get_executor());
  if (auto ec = bindSocket(a, ep, dual, false)) return ec;
  boost::system::error_code ec;
  ep.port(a.local_endpoint(ec).port());
  return ec;
}

// Takes the port for this process among servers with the same lock prefix
// on the machine: a socket in the abstract namespace of local sockets, named
// after the prefix and the port, which only one process can hold and which goes with the process.
// Listeners that share a port by SO_REUSEPORT cannot keep a second server
// of the same user from joining them, and two servers that start at the
// same moment both pass the probe; this lock does not let the second by.
// Gives the descriptor, -1 with ec set when another process holds the port,
// or -1 without an error where local sockets are not allowed (a service
// sandboxed to IP sockets; its user is its own, so no other server can join
// its listeners).
int lockPort(const std::string& prefix, uint16_t port, boost::system::error_code& ec) {
  if (prefix.empty()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = prefix + std::to_string(port);
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) ec = asio::error::address_in_use;
    return -1;
  }
  return fd;
}

// The delay before accepting again after the first temporary failure in a
// row (most often no descriptor left, until a connection closes): short
// beside the wait a client that connects has anyway, while a listener that
// keeps failing makes at most 200 accepts and log lines a second instead of
// spinning its loop.
constexpr auto kFirstAcceptDelay = 5ms;
// The most it grows to, doubling with each failure in a row (reached at the
// ninth): while the shortage lasts, a client waits at most this long after
// its end, and the log takes a line a second.
constexpr auto kMostAcceptDelay = 1s;

// The delay before accepting again after a temporary failure, shared by the
// loops' listeners: kFirstAcceptDelay after the first failure in a row,
// doubling with each further one up to kMostAcceptDelay, and from the first
// again after an accept succeeds.
class AcceptBackoff {
 public:
  // Logs the failure and gives the delay to wait.
  std::chrono::milliseconds Failed(const boost::system::error_code& ec) { return Failed("accept: " + ec.message()); }
  std::chrono::milliseconds Failed(const std::string& what) {
    std::lock_guard lock(mutex_);
    delay_ = delay_ == 0ms ? kFirstAcceptDelay : std::min<std::chrono::milliseconds>(delay_ * 2, kMostAcceptDelay);
    failing_.store(true, std::memory_order_relaxed);
    LogLine("http: Accept error: " + what + "; retrying in " + durationText(delay_));
    return delay_;
  }
  void Succeeded() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    delay_ = 0ms;
    failing_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds delay_{0};
  std::atomic<bool> failing_{false};
};

}  // namespace

struct Server::Impl {
  Impl(const RouteTable& r, std::string prefix) : routes(r), port_lock_prefix(std::move(prefix)) {}

  const RouteTable& routes;
  const std::string port_lock_prefix;
  // Before the loops, so that it goes after them: their connections hold
  // parts of it.
  std::unique_ptr<memory::Budget> head_budget;
  int port_lock = -1;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<Acceptor> acceptors;  // acceptors[i] runs on loops[i]
  std::mutex mutex;
  bool stop_requested = false;
  std::error_code fatal;
  AcceptBackoff backoff;
  // A trim has been given to the pool and has not ended.
  std::atomic<bool> trimming{false};
  // Last, so that it goes first: its work uses the loops' connections.
  HandlerPool pool{process::CpuCount()};

  ~Impl() {
    // Connections waiting for memory are owned by their tickets, not by the
    // loops: they end here, while the loops they belong to still stand.
    if (head_budget) head_budget->CancelWaiters();
    if (port_lock >= 0) ::close(port_lock);
  }

  LoopTask<void> acceptLoop(size_t i) {
    EventLoop& loop = *loops[i];
    Acceptor& acceptor = acceptors[i];
    LoopTimer timer(loop.Context().get_executor());
    int skip = 0;  // accepts to go before looking for more waiting
    tcp::endpoint peer;  // as accept gives it: no look-up afterwards
    for (;;) {
      std::chrono::milliseconds delay{0};
      try {
        auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (wait_ec == asio::error::operation_aborted) co_return;
        boost::system::error_code ec = wait_ec;
        const int fd = ec ? -1 : acceptNow(acceptor, peer, ec);
        if (WouldBlock(ec)) continue;
        if (ec) {
          if (!temporary(ec)) {
            stopAll(ec);
            co_return;
          }
          delay = backoff.Failed(ec);
        } else {
          backoff.Succeeded();
          serve(fd, peer, loop);
          takeWaiting(acceptor, loop, skip);
        }
      } catch (const std::exception& e) {
        // Out of memory for a connection, say: that connection is lost, and
        // the listener goes on after the usual pause.
        delay = backoff.Failed(e.what());
      }
      if (delay.count() > 0) {
        timer.expires_after(delay);
        co_await timer.async_wait(kNoThrow);
      }
    }
  }

  // More connections may be waiting: in a rush (a flood of connects, say)
  // they are taken in this turn too, up to a bound, so that a loop busy
  // with many connections still takes new ones at once. After a turn that
  // found none, skip accepts go by before the next look. An error is left
  // for the next wait to meet.
  void takeWaiting(Acceptor& acceptor, EventLoop& loop, int& skip) {
    if (skip > 0) {
      --skip;
      return;
    }
    int taken = 1;
    for (; taken < kAcceptsPerTurn; ++taken) {
      boost::system::error_code ec;
      tcp::endpoint peer;
      const int more = acceptNow(acceptor, peer, ec);
      if (ec) break;
      serve(more, peer, loop);
    }
    if (taken == 1) skip = kAcceptsBeforeLooking;
  }

  void serve(int fd, const tcp::endpoint& peer, EventLoop& loop) {
    ServeConnection(fd, peer, routes, loop, pool, *head_budget);
  }

  // The allocator's free memory goes back to the system when TrimRule
  // says: after a spell of pool work (its threads each leave freed memory
  // in an arena, kept there for good otherwise) or a fall of the head
  // budget's use, with long heads still open or not. Loop 0 looks; the trim
  // itself is long work and runs on the pool like a long handler, so that
  // no loop waits for it: over the heap that a flood of 12,000 long heads
  // left it took 35 to 197 ms. One at a time: no look until it has ended,
  // and none is lost: the budget's peak waits to be taken. (The pool
  // counts the trim's work as ended a moment after the trim has said so; a
  // look in that moment takes it for a spell, and trims once more.)
  LoopTask<void> trimAfterSpells() {
    LoopTimer timer(loops[0]->Context().get_executor());
    TrimRule rule;
    for (;;) {
      timer.expires_after(kTrimLook);
      if (auto [ec] = co_await timer.async_wait(kNoThrow); ec) co_return;
      if (trimming.load(std::memory_order_acquire)) continue;
      const HandlerPool::Activity pool_now = pool.Look();
      const TrimRule::Look look{.PoolBegun = pool_now.Begun,
                                .PoolIdle = pool_now.Idle,
                                .HeadPeak = head_budget->TakePeak(),
                                .HeadInUse = head_budget->InUse()};
      if (!rule.ShouldTrim(look)) continue;
      trimming.store(true, std::memory_order_relaxed);
      if (!pool.Run([this] {
            malloc_trim(0);
            trimming.store(false, std::memory_order_release);
          })) {
        // The pool could start no thread (logged): the memory stays till a
        // later trim.
        trimming.store(false, std::memory_order_relaxed);
        rule.NotGiven();
      }
    }
  }

  // A listener whose accept loop has ended for good leaves the group, so
  // that the kernel gives its share of new connections to the others.
  void acceptLoopEnded(size_t i, const std::exception_ptr& e) {
    if (!e) return;
    LogTaskEnd("accept loop", e);
    boost::system::error_code ec;
    acceptors[i].close(ec);
  }

  void stopAll(std::error_code ec) {
    std::lock_guard lock(mutex);
    if (ec && !fatal) fatal = ec;
    stop_requested = true;
    for (auto& loop : loops) loop->Stop();
  }
};

Server::Server(const RouteTable& routes, std::string port_lock_prefix)
    : impl_(std::make_unique<Impl>(routes, std::move(port_lock_prefix))) {}
Server::~Server() = default;

std::error_code Server::Listen() {
  const auto colon = Addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : Addr.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? Addr : Addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    port = port_text.empty() ? 80 : std::stoul(port_text);
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (port > 65535) return std::make_error_code(std::errc::invalid_argument);

  Impl& impl = *impl_;
  impl.loops.clear();
  impl.acceptors.clear();
  if (!impl.head_budget) {
    const size_t bytes = HeadBudgetBytes != 0 ? HeadBudgetBytes : memory::ProcessMemoryLimit() / kHeadBudgetDivisor;
    impl.head_budget = std::make_unique<memory::Budget>(std::max(bytes, Session::kMinHeadBudget));
  }
  const unsigned n = process::CpuCount();
  for (unsigned i = 0; i < n; ++i) impl.loops.push_back(std::make_unique<EventLoop>());

  auto open = [&](tcp::endpoint ep, bool dual) -> boost::system::error_code {
    if (auto ec = probe(impl.loops[0]->Context(), ep, dual)) return ec;
    if (impl.port_lock < 0) {
      boost::system::error_code ec;
      impl.port_lock = lockPort(impl.port_lock_prefix, ep.port(), ec);
      if (ec) return ec;
    }
    std::vector<Acceptor> acceptors;
    for (auto& loop : impl.loops) {
      acceptors.emplace_back(loop->Context());
      if (auto ec = openListener(acceptors.back(), ep, dual)) return ec;
    }
    impl.acceptors = std::move(acceptors);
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
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return ec;
    ec = open(tcp::endpoint(addr, p), false);
  }
  return ec;
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front().local_endpoint(ec).port();
}

std::error_code Server::Serve() {
  Impl& impl = *impl_;
  if (impl.acceptors.empty()) return std::make_error_code(std::errc::not_connected);
  for (size_t i = 0; i < impl.loops.size(); ++i) {
    asio::co_spawn(impl.loops[i]->Context(), impl.acceptLoop(i),
                   [&impl, i](const std::exception_ptr& e) { impl.acceptLoopEnded(i, e); });
  }
  asio::co_spawn(impl.loops[0]->Context(), impl.trimAfterSpells(),
                 [](const std::exception_ptr& e) { LogTaskEnd("allocator trim", e); });
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stop_requested) return impl.fatal;
    for (size_t i = 0; i < impl.loops.size(); ++i) {
      // A loop that got no thread would leave its share of new connections
      // waiting: its listener leaves the group.
      if (!impl.loops[i]->Start()) {
        boost::system::error_code ec;
        impl.acceptors[i].close(ec);
      }
    }
  }
  for (auto& loop : impl.loops) loop->Join();
  std::lock_guard lock(impl.mutex);
  return impl.fatal;
}

void Server::Stop() { impl_->stopAll({}); }

process::ProcessOptions ServingOptions() {
  return process::ProcessOptions{
      // At most one allocator arena per event loop, for all threads: the
      // handler pool's threads come and go, and an arena of their own each
      // would keep what they freed for good.
      .AllocatorArenas = static_cast<int>(process::CpuCount()),
      // One descriptor per connection, and no cap on connections: the soft
      // limit (often 1,024) goes up to what the hard one allows.
      .RaiseOpenFileLimit = true,
  };
}

}  // namespace http
