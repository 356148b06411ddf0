#include "http/serving/connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <tuple>
#include <utility>

#include "http/diag/log.h"
#include "http/session/session.h"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaits an operation and gives its error code instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// On the loops, an operation is awaited as it is (deferred) rather than
// through a coroutine frame of its own for its initiation (use_awaitable):
// one allocation and one resumption less, and no such frame while a
// connection waits idle.
constexpr auto kLoopNoThrow = asio::as_tuple(asio::deferred);

// After a closing reply, input is read and dropped until the client closes,
// goes quiet for kLingerIdle, or kLingerTotal has passed.
constexpr auto kLingerIdle = 5s;
constexpr auto kLingerTotal = 30s;
constexpr size_t kLingerBuffer = 16384;

std::string remoteAddr(const tcp::endpoint& ep) {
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

// Drains s, whose sending side is shut down already. Runs on a strand of
// its own: the read and the timer race.
asio::awaitable<void> linger(tcp::socket s, std::string peer) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kLingerBuffer);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + kLingerTotal;
  // The connection's last wait may have been one that leaves the reactor
  // waiting for the next event (AsyncWaitAfterDrain) while input is there
  // already: Asio's own wait looks at the socket as it is.
  timer.expires_at(std::min(end, std::chrono::steady_clock::now() + kLingerIdle));
  if ((co_await (s.async_wait(tcp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow))).index() == 1) {
    co_return;
  }
  for (;;) {
    timer.expires_at(std::min(end, std::chrono::steady_clock::now() + kLingerIdle));
    auto result = co_await (s.async_read_some(asio::buffer(buffer.get(), kLingerBuffer), kNoThrow) ||
                            timer.async_wait(kNoThrow));
    if (result.index() == 1) co_return;  // quiet too long, or too long in all
    if (const auto& read_ec = std::get<0>(std::get<0>(result))) {
      ioFailed(read_ec, "read from", peer);  // the client has closed, most likely
      co_return;
    }
  }
}

// The session's output as buffers, less the first skip bytes.
std::array<asio::const_buffer, 4> outputBuffers(const Session& session, size_t skip = 0) {
  std::array<asio::const_buffer, 4> buffers;
  const auto out = session.Output();
  for (size_t i = 0; i < out.size(); ++i) {
    buffers[i] = asio::buffer(out[i].data(), out[i].size());
    const size_t k = std::min(skip, buffers[i].size());
    buffers[i] += k;
    skip -= k;
  }
  return buffers;
}

size_t outputSize(const Session& session) { return asio::buffer_size(outputBuffers(session)); }

// At most this much is read at a time, and a connection that has read this
// much without finishing a request goes to the back of its loop's queue
// before it reads again: one client sending fast cannot hold the loop. A
// turn costs mostly the parsing of what it read, dearest for a head of
// tiny fields (tens of microseconds for 4 KiB of them). A new connection
// waits at most a round of its loop's turns for its own, so the turn is
// kept small enough that a round of clients sending such heads stays
// within a few milliseconds.
constexpr size_t kTurnBytes = 4096;

// The error of a system call that failed with errno.
boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

// Reads what has arrived into the session's free space, without waiting: a
// recv of its own, so that the socket needs no switch to non-blocking mode
// (Asio's own reads wait on a blocking socket). The end of the input is
// asio::error::eof, as with Asio's reads. drained tells whether the read
// left the socket dry: it found nothing, or less than it had room for.
size_t readNow(int fd, Session& session, bool& drained, boost::system::error_code& ec) {
  const std::span<char> space = session.ReadSpace();
  const size_t room = std::min(space.size(), kTurnBytes);
  for (;;) {
    const ssize_t n = ::recv(fd, space.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      drained = static_cast<size_t>(n) < room;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno != EINTR) {
      drained = true;
      ec = lastError();
      return 0;
    }
  }
}

// Lets the other work queued on the loop go first.
LoopTask<void> yieldTurn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::deferred);
}

// Waits, holding no thread, until n bytes of budget are set aside for this
// connection or the deadline passes; gives what was granted (empty at the
// deadline). Either side may end the wait first: the grant comes from
// whichever thread gives bytes back (or from Queue itself), the deadline
// from the loop's timer. The coroutine is resumed once both the first of
// them has come and the initiation has stored the ticket: while a second
// thread runs the loop, a coroutine resumed earlier could go on there while
// its frame is still being written here.
LoopTask<memory::Reservation> awaitGrant(memory::Budget& budget, size_t n,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
  struct Wait {
    std::unique_ptr<memory::Budget::Ticket> ticket;
    std::atomic<bool> fired{false};  // the grant or the deadline has come
    std::atomic<int> pending{2};     // the first of those, and the initiation's end
  };
  const LoopExecutor exec = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(exec);
  const auto wait = std::make_shared<Wait>();
  // The initiation captures by reference only: GCC 12 destroys this
  // lambda, a temporary of the co_await expression, twice.
  co_await asio::async_initiate<const asio::use_awaitable_t<LoopExecutor>&, void()>(
      [&budget, &n, &deadline, &timer, &wait](auto handler) {
        using Handler = decltype(handler);
        struct Resume {
          Resume(Handler&& h, std::shared_ptr<Wait> w) : then(std::move(h)), wait(std::move(w)) {}
          Handler then;
          std::shared_ptr<Wait> wait;
          void done() {
            if (wait->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) asio::post(std::move(then));
          }
          void fire() {
            if (!wait->fired.exchange(true, std::memory_order_acq_rel)) done();
          }
        };
        auto resume = std::make_shared<Resume>(std::move(handler), wait);
        wait->ticket = budget.Queue(n, [resume] { resume->fire(); });
        if (deadline) {
          timer->expires_at(*deadline);
          timer->async_wait([resume](const boost::system::error_code&) { resume->fire(); });
        }
        // Nothing of the coroutine's is touched after this.
        resume->done();
      },
      asio::use_awaitable_t<LoopExecutor>());
  timer->cancel();
  co_return wait->ticket->Take();
}

// Most replies fit the socket's send buffer: one write, no waiting, with a
// sendmsg of its own as readNow has its recv. Gives the bytes left to write.
// The connection's last output is held back for the close that follows at
// once (MSG_MORE), which sends it with its end in one segment: the client
// gets a packet less to take in and to acknowledge.
size_t writeNow(int fd, const Session& session, boost::system::error_code& ec) {
  ec.clear();
  std::array<iovec, 4> parts{};
  size_t count = 0;
  size_t total = 0;
  for (const auto& part : session.Output()) {
    if (part.empty()) continue;
    parts[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    total += part.size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (session.LastOutput() ? MSG_MORE : 0));
    if (n >= 0) return total - static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = lastError();
    return total;
  }
}

// Turns Nagle's algorithm off, once: done says whether it is off already.
void sendWithoutDelay(int fd, const Session& session, bool& done) {
  if (done) return;
  done = true;
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    ioFailed(lastError(), "set no-delay on", session.RemoteAddr());
  }
}

// The reply has been sent: true when the next request is already buffered,
// and so waits for the loop's next turn.
bool replySent(Session& session) {
  session.Sent();
  return session.NextRequestBuffered();
}

// Writes the last left bytes of the output, then ends the reply as a reply
// written whole does; failed says the connection has ended.
LoopTask<void> writeRest(LoopSocket& s, Session& session, size_t left, size_t& turn, bool& failed) {
  auto [ec, n] = co_await asio::async_write(s, outputBuffers(session, outputSize(session) - left), kLoopNoThrow);
  (void)n;
  if (ec) {
    ioFailed(ec, "write to", session.RemoteAddr());
    failed = true;
    co_return;
  }
  if (replySent(session)) {
    co_await yieldTurn();
    turn = 0;
  }
}

// Answers the request on a thread of the pool; the coroutine goes on on its
// own loop afterwards. Where the pool has no thread and can start none, it
// is answered here. Once the pool has the work, the initiation touches
// nothing of the coroutine's: while a second thread runs the loop, the
// coroutine may go on there at once.
LoopTask<void> handleOnPool(HandlerPool& pool, Session& session) {
  bool refused = false;
  co_await asio::async_initiate<const asio::use_awaitable_t<LoopExecutor>&, void()>(
      [&pool, &session, &refused](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        if (!pool.Run([resume, &session] {
              session.Handle();
              asio::post(std::move(*resume));
            })) {
          refused = true;
          asio::post(std::move(*resume));
        }
      },
      asio::use_awaitable_t<LoopExecutor>());
  if (refused) session.Handle();
}

// Waits for what the session waits for, and hands it what was granted.
LoopTask<void> waitGranted(Session& session) {
  const Session::Wait w = session.Waiting();
  session.Granted(co_await awaitGrant(*w.Budget, w.Bytes, w.Deadline));
}

// A read or a wait for input failed: the input has ended.
void inputFailed(const boost::system::error_code& ec, Session& session) {
  ioFailed(ec, "read from", session.RemoteAddr());
  session.EndOfInput();
}

// What a connection holds from its accept to its end. Between requests it
// is all that the connection holds, with the wait for the next request's
// first bytes: no coroutine frame waits with it.
struct Connection {
  Connection(int f, tcp p, LoopExecutor ex, const RouteTable& routes, std::string remote,
             memory::Budget& head_budget, EventLoop& l, HandlerPool& pool_)
      : fd(f), protocol(p), socket(ex), session(routes, std::move(remote), &head_budget), loop(l), pool(pool_) {}
  ~Connection() {
    if (fd >= 0 && !socket.is_open()) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The socket: reads and writes that need no wait use fd itself. It is
  // owned here until the connection first waits on it, then by socket.
  int fd;
  tcp protocol;
  // fd as the loop's reactor knows it, for the waits: open only from the
  // first wait on. A connection served whole without one (a connection
  // per request, most often) costs the reactor nothing, neither the
  // registration nor its removal at the close.
  LoopSocket socket;
  Session session;
  EventLoop& loop;
  HandlerPool& pool;
  size_t turn = 0;        // bytes read since the connection last gave way
  bool wrote = false;     // some output has been written
  bool drained = false;   // the last read left the socket dry
  bool no_delay = false;  // Nagle's algorithm is off
  bool failed = false;    // a write failed: the connection has ended
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Reads what has arrived into the connection's room, without waiting. False
// when nothing has arrived yet; an error ends the input.
bool readArrived(Connection& c) {
  boost::system::error_code ec;
  const size_t n = readNow(c.fd, c.session, c.drained, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    c.session.NothingArrived();
    return false;
  }
  if (ec) {
    inputFailed(ec, c.session);
    return true;
  }
  c.session.Received(n);
  c.turn += n;
  return true;
}

// Within a request, when the rest has not arrived yet (the socket has just
// been read dry): waits for it, then reads it. REQUIRES: c's socket is
// registered (waitable).
LoopTask<void> readWhenReady(Connection& c) {
  for (;;) {
    auto [ec] = co_await c.socket.AsyncWaitAfterDrain(kLoopNoThrow);
    if (ec) {
      inputFailed(ec, c.session);
      co_return;
    }
    if (readArrived(c)) co_return;
  }
}

// After a connection has had its turn: the loop's other work first, then
// the read. REQUIRES: as readWhenReady.
LoopTask<void> readNextTurn(Connection& c) {
  co_await yieldTurn();
  c.turn = 0;
  if (!readArrived(c)) co_await readWhenReady(c);
}

// c's socket for a wait, registered with the loop's reactor the first
// time; null, with the failure logged, where the reactor cannot take it.
LoopSocket* waitable(Connection& c) {
  if (!c.socket.is_open()) {
    boost::system::error_code ec;
    if (c.socket.assign(c.protocol, c.fd, ec)) {
      LogLine("http: wait on " + c.session.RemoteAddr() + ": " + ec.message());
      return nullptr;
    }
  }
  return &c.socket;
}

// Ends the connection: at once when the client has nothing more to send,
// else with a lingering close, so that the reply is not lost to a reset.
void closeConnection(Connection& c) {
  const Session& session = c.session;
  // Whether bytes are left unread is asked only when the session does not
  // know already that the client may send.
  bool may_send = session.ClientMaySend();
  if (!may_send) {
    int unread = 0;
    if (::ioctl(c.fd, FIONREAD, &unread) != 0) ioFailed(lastError(), "look for input from", session.RemoteAddr());
    may_send = unread > 0;
  }
  if (!may_send) return;
  // The reply and its end go out now, before the lingering close is queued
  // (the reply may be held back for the end).
  if (::shutdown(c.fd, SHUT_WR) != 0) {
    ioFailed(lastError(), "shut down sending to", session.RemoteAddr());
    return;
  }
  // The lingering close runs on a strand of its own, with a socket of its
  // own that takes the descriptor over.
  LoopSocket* s = waitable(c);
  if (s == nullptr) return;
  tcp::socket lingering(std::move(*s));
  c.fd = -1;
  asio::co_spawn(asio::make_strand(c.loop.Context()), linger(std::move(lingering), session.RemoteAddr()),
                 [](const std::exception_ptr& e) { LogTaskEnd("lingering close", e); });
}

// What a step leaves the connection to do.
enum class Then {
  kGoOn,  // the next step: at once, or after the wait the step set, if any
  kIdle,  // nothing of the next request has come: wait for it
  kEnd,   // the connection has ended
};

// Takes the session's next action, at once where it needs no wait; a wait
// it needs is set in then, a coroutine that works on c only. first: the
// socket may have input (a new connection, or one woken from its idle
// wait), so it is read before any wait; cleared once read.
Then step(Connection& c, bool& first, LoopTask<void>& then) {
  const int fd = c.fd;
  Session& session = c.session;
  switch (session.Next()) {
    case Session::Action::kRead:
      if (session.BetweenRequests()) {
        c.turn = 0;
        // A new connection's first request has most often come with it,
        // and a connection woken from its idle wait has input: it is read
        // at once (a read that finds nothing gives its buffer back).
        // Between later requests the next one is seldom there yet: the
        // connection waits for it idle, holding no read buffer. The idle
        // wait needs the socket read dry: a last read that filled its room
        // is followed by one more.
        if ((std::exchange(first, false) || !c.drained) && readArrived(c)) return Then::kGoOn;
        return Then::kIdle;
      }
      if (c.turn < kTurnBytes && readArrived(c)) return Then::kGoOn;
      if (waitable(c) == nullptr) return Then::kEnd;
      // A connection that has had its turn waits for the next one, then
      // reads; one whose input has not come yet waits for it.
      then = c.turn >= kTurnBytes ? readNextTurn(c) : readWhenReady(c);
      return Then::kGoOn;
    case Session::Action::kWait:
      then = waitGranted(session);
      return Then::kGoOn;
    case Session::Action::kHandle:
      if (session.HandlerRunsLong()) {
        then = handleOnPool(c.pool, session);
        return Then::kGoOn;
      }
      session.Handle();
      return Then::kGoOn;
    case Session::Action::kWrite: {
      // A reply written whole by one write leaves nothing for Nagle's
      // algorithm to hold back; output after it (the rest of a long reply,
      // the next reply) could wait for an acknowledgement the client
      // delays, so it goes out without delay.
      if (c.wrote) sendWithoutDelay(fd, session, c.no_delay);
      // Most replies fit the socket's send buffer: one write that does not
      // wait.
      boost::system::error_code ec;
      const size_t left = writeNow(fd, session, ec);
      c.wrote = true;
      if (ec) {
        ioFailed(ec, "write to", session.RemoteAddr());
        return Then::kEnd;
      }
      if (left > 0) {
        sendWithoutDelay(fd, session, c.no_delay);
        LoopSocket* s = waitable(c);
        if (s == nullptr) return Then::kEnd;
        then = writeRest(*s, session, left, c.turn, c.failed);
        return Then::kGoOn;
      }
      if (replySent(session)) {
        // A request already in the buffer waits for the next turn.
        c.turn = 0;
        then = yieldTurn();
        return Then::kGoOn;
      }
      return Then::kGoOn;
    }
    case Session::Action::kClose:
      closeConnection(c);
      return Then::kEnd;
  }
  return Then::kEnd;
}

void waitIdle(ConnectionPtr c);

// Serves c through waits, starting with then, until it ends or waits idle.
// Each wait is a coroutine of its own, awaited at one place, so that this
// frame keeps room for none of their state.
LoopTask<void> serveWaiting(ConnectionPtr c, LoopTask<void> then) {
  bool first = false;
  for (;;) {
    if (then.valid()) {
      co_await std::move(then);
      if (c->failed) co_return;
    }
    switch (step(*c, first, then)) {
      case Then::kGoOn:
        break;
      case Then::kIdle:
        // c is not touched after it is handed on: the wait may end on
        // another thread running the loop at once.
        waitIdle(std::move(c));
        co_return;
      case Then::kEnd:
        co_return;
    }
  }
}

// Serves c as far as it goes without waiting: most often a whole request,
// read, answered and written, with no coroutine. Where a step must wait,
// a coroutine takes c over. An exception (no memory) ends the connection.
void serve(ConnectionPtr c, bool first) {
  try {
    LoopTask<void> then;
    for (;;) {
      switch (step(*c, first, then)) {
        case Then::kGoOn:
          if (!then.valid()) continue;
          {
            const LoopExecutor ex = c->socket.get_executor();
            asio::co_spawn(ex, serveWaiting(std::move(c), std::move(then)),
                           [](const std::exception_ptr& e) { LogTaskEnd("connection", e); });
          }
          return;
        case Then::kIdle:
          waitIdle(std::move(c));
          return;
        case Then::kEnd:
          return;
      }
    }
  } catch (...) {
    LogTaskEnd("connection", std::current_exception());
  }
}

// Waits for the next request's first bytes, holding only c, then serves the
// connection again. REQUIRES: c's socket has been read dry.
void waitIdle(ConnectionPtr c) {
  LoopSocket* s = waitable(*c);
  if (s == nullptr) return;
  s->AsyncWaitAfterDrain([c = std::move(c)](const boost::system::error_code& ec) mutable {
    if (ec) inputFailed(ec, c->session);
    serve(std::move(c), true);
  });
}

}  // namespace

void ServeConnection(int fd, const tcp::endpoint& peer, const RouteTable& routes, EventLoop& loop,
                     HandlerPool& pool, memory::Budget& head_budget) {
  ConnectionPtr c;
  try {
    c = std::make_unique<Connection>(fd, peer.protocol(), loop.Context().get_executor(), routes, remoteAddr(peer),
                                     head_budget, loop, pool);
  } catch (...) {
    ::close(fd);
    throw;
  }
  serve(std::move(c), true);
}

}  // namespace http
