#include "http/serving/connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "http/diag/log.h"
#include "http/serving/handoff.h"
#include "http/session/session.h"

namespace http {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// After a closing reply, input is read and dropped until the client has
// acknowledged the reply, closes, or has sent this much more: a client
// that streams a body for ever is closed on after 1 MiB, four times the
// most a handler's unread body is discarded before the reply.
constexpr size_t kLingerBytes = size_t{1} << 20;
// What a lingering close reads at a time, into a buffer taken for the read
// and given back after it: a close that waits holds none.
constexpr size_t kLingerBuffer = 16384;

std::string remoteAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  const std::string host = a.to_string();
  return (a.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// A connection's reads and writes that must not wait, as the system calls
// themselves: the C library's recv and sendmsg are points where a thread
// may be cancelled, and mark each call so, which took 29 instructions a
// call under callgrind (no thread here is ever cancelled; bench/instr_bench.sh
// -t 20 lists them, with the C library's calls put back in place of these).
// -1 and errno on failure, as theirs.
ssize_t receive(int fd, void* buffer, size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}
ssize_t sendMessage(int fd, const msghdr* message, int flags) { return ::syscall(SYS_sendmsg, fd, message, flags); }

// The one place where a connection's failed I/O is judged. A client that
// closes, resets or stops reading ends its connection; that is no fault of
// the server's and goes unreported. Anything else is logged.
void ioFailed(const boost::system::error_code& ec, std::string_view what, const std::string& peer) {
  namespace e = asio::error;
  if (ec == e::eof || ec == e::connection_reset || ec == e::broken_pipe || ec == e::operation_aborted ||
      ec == e::not_connected || ec == e::timed_out || ec == e::connection_aborted) {
    return;
  }
  LogLine("http: " + std::string(what) + " " + peer + ": " + ec.message());
}

// Whether the client has acknowledged all that was sent to it, the end
// included (nothing is left in the socket's send queue): closing now loses
// none of it, even when the close resets the connection.
bool acknowledged(int fd, const std::string& peer) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
    ioFailed(LastError(), "look at the output to", peer);
    return true;
  }
  return queued == 0;
}

// Drains s, whose sending side is shut down already, until the client has
// acknowledged the reply, closes, or has sent kLingerBytes: closing while
// input is unread resets the connection, which could destroy a reply the
// client has not yet received. No timer: what ends it is the client's
// acknowledgement or its bytes, so a client that sends nothing more holds
// it as long as it holds an idle connection, and it holds no buffer while
// it waits. One operation at a time, on the loop.
LoopTask<void> linger(LoopSocket s, std::string peer) {
  size_t taken = 0;
  while (taken < kLingerBytes && !acknowledged(s.native_handle(), peer)) {
    // Asio's own wait, which looks at the socket as it is: the
    // connection's last wait may have left input unread.
    if (auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kNoThrow); ec) {
      ioFailed(ec, "read from", peer);
      co_return;
    }
    const auto buffer = std::make_unique_for_overwrite<char[]>(kLingerBuffer);
    const ssize_t n = receive(s.native_handle(), buffer.get(), std::min(kLingerBuffer, kLingerBytes - taken),
                              MSG_DONTWAIT);
    if (n == 0) co_return;  // the client has closed
    if (n > 0) {
      taken += static_cast<size_t>(n);
    } else if (const auto ec = LastError(); !WouldBlock(ec) && ec != boost::system::errc::interrupted) {
      ioFailed(ec, "read from", peer);
      co_return;
    }
  }
}

// The session's output as buffers, less the first skip bytes.
std::array<asio::const_buffer, 4> outputBuffers(const Session& session, size_t skip) {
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

// Lets the other work queued on the loop go first.
LoopTask<void> yieldTurn() { co_await asio::post(co_await asio::this_coro::executor, asio::deferred); }

// A connection's socket, with one owner from the accept to the close. Until
// the connection first waits on it, it is the descriptor alone, which the
// reads and writes that need no wait use; from that first wait on, the
// loop's reactor knows it, as a LoopSocket. A connection served whole
// without a wait (a connection per request, most often) costs the reactor
// nothing, neither the registration nor its removal at the close.
class ConnectionSocket {
 public:
  ConnectionSocket(int fd, tcp protocol) : fd_(fd), held_(fd), protocol_(protocol) {}
  ~ConnectionSocket() {
    if (std::holds_alternative<int>(held_) && fd_ >= 0) ::close(fd_);
  }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  // The descriptor, whichever form holds it; -1 once it has been handed on.
  int Fd() const { return fd_; }
  // The socket registered with the loop's reactor; null before the first
  // wait.
  LoopSocket* Registered() { return std::get_if<LoopSocket>(&held_); }
  // Registers the socket with ex's reactor; null, with ec set, where the
  // reactor cannot take it (the descriptor stays held as it was).
  // REQUIRES: not registered yet.
  LoopSocket* Register(const LoopExecutor& ex, boost::system::error_code& ec) {
    LoopSocket s(ex);
    if (s.assign(protocol_, fd_, ec)) return nullptr;
    return &held_.emplace<LoopSocket>(std::move(s));
  }
  // Hands the registered socket on; none is held after. REQUIRES:
  // registered.
  LoopSocket HandOn() {
    LoopSocket s = std::move(std::get<LoopSocket>(held_));
    held_.emplace<int>(-1);
    fd_ = -1;
    return s;
  }

 private:
  int fd_;  // the number, for the system calls; held_ owns it
  std::variant<int, LoopSocket> held_;
  tcp protocol_;
};

// One accepted connection, from its accept to its end: its socket, its
// session and how its reads and writes have gone. Each member that serves
// a Session action does at once what needs no wait and returns what comes
// next: a wait to await first, or the end. Between requests the connection
// is all that is held, with the wait for the next request's first bytes: no
// coroutine frame waits with it. One operation is outstanding at a time, on
// the loop that accepted it, so nothing here is touched by two threads at
// once; code that has handed the connection on touches nothing of it again.
class Connection {
 public:
  using Ptr = std::unique_ptr<Connection>;

  Connection(int fd, tcp protocol, EventLoop& loop, const RouteTable& routes, std::string remote,
             memory::Budget& head_budget, HandlerPool& pool)
      : socket_(fd, protocol),
        session_(routes, std::move(remote), &head_budget, &loop.Spare()),
        loop_(loop),
        pool_(pool) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves c as far as it goes without waiting: most often a whole request,
  // read, answered and written, with no coroutine. Where a step must wait, a
  // coroutine takes c over. An exception (no memory) ends the connection.
  static void Serve(Ptr c);

 private:
  // What comes after a step: the next step, or the end.
  enum class Then { kGoOn, kIdle, kEnd };
  struct Step {
    Then then = Then::kGoOn;
    LoopTask<Then> wait;  // when valid, awaited first; it says what then
  };

  static LoopTask<void> serveWaiting(Ptr c, LoopTask<Then> wait);
  static void waitIdle(Ptr c);

  // The session's actions, one after another for as long as each is done
  // at once; what comes after the first that is not: a wait, idle or the
  // end, never kGoOn.
  Step step();
  Step read();
  Step handle();
  Step write();
  Step close();

  // The waits a step may set.
  LoopTask<Then> readWhenReady();
  LoopTask<Then> readNextTurn();
  LoopTask<Then> waitGranted();
  LoopTask<Then> handleOnPool();
  LoopTask<Then> writeRest(size_t left);
  LoopTask<Then> nextTurn();

  bool readArrived();
  size_t writeNow(boost::system::error_code& ec);
  void sendWithoutDelay();
  // The socket for a wait, registered with the loop's reactor the first
  // time; null, logged, where the reactor cannot take it.
  LoopSocket* waitable() {
    LoopSocket* s = socket_.Registered();
    return s != nullptr ? s : registerSocket();
  }
  LoopSocket* registerSocket();
  void inputFailed(const boost::system::error_code& ec) {
    ioFailed(ec, "read from", session_.RemoteAddr());
    session_.EndOfInput();
  }

  // What is known of the socket's input: it may have some (the connection
  // is new, or woken from its idle wait: the next read is the one between
  // requests), the last read filled its room, or it left the socket dry.
  enum class Input { kMayHave, kFilled, kDry };
  // How the output has gone: nothing written yet, written with Nagle's
  // algorithm on, or with it off.
  enum class Output { kNone, kWritten, kNoDelay };

  ConnectionSocket socket_;
  Session session_;
  EventLoop& loop_;
  HandlerPool& pool_;
  size_t turn_ = 0;  // bytes read since the connection last gave way
  Input input_ = Input::kMayHave;
  Output output_ = Output::kNone;
};

void Connection::Serve(Ptr c) {
  try {
    Step next = c->step();
    if (next.wait.valid()) {
      const LoopExecutor ex = c->loop_.Context().get_executor();
      asio::co_spawn(ex, serveWaiting(std::move(c), std::move(next.wait)),
                     [](const std::exception_ptr& e) { LogTaskEnd("connection", e); });
      return;
    }
    if (next.then == Then::kIdle) waitIdle(std::move(c));
  } catch (...) {
    LogTaskEnd("connection", std::current_exception());
  }
}

// Serves c through waits, starting with wait, until it ends or waits idle.
// Each wait is a coroutine of its own, awaited at one place, so that this
// frame keeps room for none of their state.
LoopTask<void> Connection::serveWaiting(Ptr c, LoopTask<Then> wait) {
  for (;;) {
    Then then = Then::kGoOn;
    if (wait.valid()) then = co_await std::move(wait);
    if (then == Then::kGoOn) {
      Step next = c->step();
      then = next.then;
      wait = std::move(next.wait);
      if (wait.valid()) continue;
    }
    if (then == Then::kIdle) waitIdle(std::move(c));
    if (then != Then::kGoOn) co_return;
  }
}

// Waits for the next request's first bytes, holding only c, then serves the
// connection again. REQUIRES: c's socket has been read dry.
void Connection::waitIdle(Ptr c) {
  LoopSocket* s = c->waitable();
  if (s == nullptr) return;
  s->AsyncWaitAfterDrain([c = std::move(c)](const boost::system::error_code& ec) mutable {
    if (ec) c->inputFailed(ec);
    c->input_ = Input::kMayHave;
    Serve(std::move(c));
  });
}

Connection::Step Connection::step() {
  // The session's actions follow one another here for as long as each goes
  // on at once: most often a request is read, answered and written in one
  // call.
  for (;;) {
    Step next;
    switch (session_.Next()) {
      case Session::Action::kRead:
        next = read();
        break;
      case Session::Action::kWait:
        return {.wait = waitGranted()};
      case Session::Action::kHandle:
        next = handle();
        break;
      case Session::Action::kWrite:
        next = write();
        break;
      case Session::Action::kClose:
        return close();
    }
    if (next.then != Then::kGoOn || next.wait.valid()) return next;
  }
}

Connection::Step Connection::read() {
  if (session_.BetweenRequests()) {
    turn_ = 0;
    // A new connection's first request has most often come with it, and a
    // connection woken from its idle wait has input: it is read at once (a
    // read that finds nothing gives its buffer back). Between later
    // requests the next one is seldom there yet: the connection waits for
    // it idle, holding no read buffer. The idle wait needs the socket read
    // dry: a last read that filled its room is followed by one more.
    if (input_ != Input::kDry && readArrived()) return {};
    return {.then = Then::kIdle};
  }
  if (turn_ < Session::kMaxRead && readArrived()) return {};
  if (waitable() == nullptr) return {.then = Then::kEnd};
  // A connection that has had its turn waits for the next one, then reads;
  // one whose input has not come yet waits for it.
  return {.wait = turn_ >= Session::kMaxRead ? readNextTurn() : readWhenReady()};
}

Connection::Step Connection::handle() {
  if (session_.HandlerRunsLong()) return {.wait = handleOnPool()};
  session_.Handle();
  return {};
}

Connection::Step Connection::write() {
  // A reply written whole by one write leaves nothing for Nagle's algorithm
  // to hold back; output after it (the rest of a long reply, the next
  // reply) could wait for an acknowledgement the client delays, so it goes
  // out without delay.
  if (output_ == Output::kWritten) sendWithoutDelay();
  boost::system::error_code ec;
  const size_t left = writeNow(ec);
  if (output_ == Output::kNone) output_ = Output::kWritten;
  if (ec) {
    ioFailed(ec, "write to", session_.RemoteAddr());
    return {.then = Then::kEnd};
  }
  if (left > 0) {
    sendWithoutDelay();
    if (waitable() == nullptr) return {.then = Then::kEnd};
    return {.wait = writeRest(left)};
  }
  session_.Sent();
  // A request already in the buffer waits for the next turn.
  if (session_.NextRequestBuffered()) return {.wait = nextTurn()};
  // With the socket read dry, the next request is waited for idle at once,
  // as read() would.
  if (input_ == Input::kDry && session_.AwaitsRequest()) return {.then = Then::kIdle};
  return {};
}

// Ends the connection: at once when the client has nothing more to send,
// else with a lingering close, so that the reply is not lost to a reset.
Connection::Step Connection::close() {
  const std::string& peer = session_.RemoteAddr();
  // Whether bytes are left unread is asked only when the session does not
  // know already that the client may send.
  bool may_send = session_.ClientMaySend();
  if (!may_send) {
    int unread = 0;
    if (::ioctl(socket_.Fd(), FIONREAD, &unread) != 0) ioFailed(LastError(), "look for input from", peer);
    may_send = unread > 0;
  }
  if (!may_send) return {.then = Then::kEnd};
  // The reply and its end go out now, before the lingering close is queued
  // (the reply may be held back for the end).
  if (::shutdown(socket_.Fd(), SHUT_WR) != 0) {
    ioFailed(LastError(), "shut down sending to", peer);
    return {.then = Then::kEnd};
  }
  // The lingering close holds the socket alone, not the connection.
  if (waitable() == nullptr) return {.then = Then::kEnd};
  asio::co_spawn(loop_.Context().get_executor(), linger(socket_.HandOn(), peer),
                 [](const std::exception_ptr& e) { LogTaskEnd("lingering close", e); });
  return {.then = Then::kEnd};
}

// Within a request, when the rest has not arrived yet (the socket has just
// been read dry): waits for it, then reads it. REQUIRES: the socket is
// registered (waitable).
LoopTask<Connection::Then> Connection::readWhenReady() {
  for (;;) {
    auto [ec] = co_await socket_.Registered()->AsyncWaitAfterDrain(kNoThrow);
    if (ec) {
      inputFailed(ec);
      co_return Then::kGoOn;
    }
    if (readArrived()) co_return Then::kGoOn;
  }
}

// After a connection has had its turn: the loop's other work first, then
// the read. REQUIRES: as readWhenReady.
LoopTask<Connection::Then> Connection::readNextTurn() {
  co_await yieldTurn();
  turn_ = 0;
  if (!readArrived()) co_return co_await readWhenReady();
  co_return Then::kGoOn;
}

// Waits for what the session waits for, and hands it what was granted.
LoopTask<Connection::Then> Connection::waitGranted() {
  const Session::Wait w = session_.Waiting();
  session_.Granted(co_await AwaitGrant(loop_, *w.Budget, w.Bytes, w.Deadline));
  co_return Then::kGoOn;
}

// Answers the request on a thread of the pool (or here, where the pool can
// take none); the connection goes on on its loop afterwards.
LoopTask<Connection::Then> Connection::handleOnPool() {
  co_await RunOnPool(loop_, pool_, [this] { session_.Handle(); });
  co_return Then::kGoOn;
}

// Writes the last left bytes of the output, then ends the reply as a reply
// written whole does. REQUIRES: the socket is registered (waitable).
LoopTask<Connection::Then> Connection::writeRest(size_t left) {
  const auto buffers = outputBuffers(session_, asio::buffer_size(outputBuffers(session_, 0)) - left);
  if (auto [ec, n] = co_await asio::async_write(*socket_.Registered(), buffers, kNoThrow); ec) {
    ioFailed(ec, "write to", session_.RemoteAddr());
    co_return Then::kEnd;
  }
  session_.Sent();
  if (session_.NextRequestBuffered()) co_await nextTurn();
  co_return Then::kGoOn;
}

// The next request is in the buffer already: it waits for the loop's next
// turn, so that a client that pipelines cannot hold the loop.
LoopTask<Connection::Then> Connection::nextTurn() {
  co_await yieldTurn();
  turn_ = 0;
  co_return Then::kGoOn;
}

// Reads what has arrived into the session's free space, without waiting: a
// recv of its own (receive), so that the socket needs no switch to non-blocking mode
// (Asio's own reads wait on a blocking socket). False when nothing has
// arrived yet; the end of the input or an error ends the input.
bool Connection::readArrived() {
  const std::span<char> space = session_.ReadSpace();
  const size_t room = std::min(space.size(), Session::kMaxRead);
  ssize_t n = 0;
  do {
    n = receive(socket_.Fd(), space.data(), room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Whether the read left the socket dry: it found nothing, or less than
  // it had room for.
  input_ = n < 0 || static_cast<size_t>(n) < room ? Input::kDry : Input::kFilled;
  if (n > 0) {
    session_.Received(static_cast<size_t>(n));
    turn_ += static_cast<size_t>(n);
    return true;
  }
  const boost::system::error_code ec = n == 0 ? asio::error::eof : LastError();
  if (WouldBlock(ec)) {
    session_.NothingArrived();
    return false;
  }
  inputFailed(ec);
  return true;
}

// Most replies fit the socket's send buffer: one write, no waiting, with a
// sendmsg of its own as readArrived has its recv. Gives the bytes left to
// write. The connection's last output is held back for the close that
// follows at once (MSG_MORE), which sends it with its end in one segment:
// the client gets a packet less to take in and to acknowledge.
size_t Connection::writeNow(boost::system::error_code& ec) {
  std::array<iovec, 4> parts{};
  size_t count = 0;
  size_t total = 0;
  for (const auto& part : session_.Output()) {
    if (part.empty()) continue;
    parts[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    total += part.size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (session_.LastOutput() ? MSG_MORE : 0);
  for (;;) {
    const ssize_t n = sendMessage(socket_.Fd(), &message, flags);
    if (n >= 0) return total - static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (!WouldBlock(LastError())) ec = LastError();
    return total;
  }
}

// Turns Nagle's algorithm off, once.
void Connection::sendWithoutDelay() {
  if (std::exchange(output_, Output::kNoDelay) == Output::kNoDelay) return;
  const int on = 1;
  if (::setsockopt(socket_.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    ioFailed(LastError(), "set no-delay on", session_.RemoteAddr());
  }
}

// For the first wait: the socket registered with the loop's reactor; null,
// with the failure logged, where the reactor cannot take it.
LoopSocket* Connection::registerSocket() {
  boost::system::error_code ec;
  LoopSocket* s = socket_.Register(loop_.Context().get_executor(), ec);
  if (s == nullptr) ioFailed(ec, "wait on", session_.RemoteAddr());
  return s;
}

}  // namespace

void ServeConnection(int fd, const tcp::endpoint& peer, const RouteTable& routes, EventLoop& loop,
                     HandlerPool& pool, memory::Budget& head_budget) {
  Connection::Ptr c;
  try {
    c = std::make_unique<Connection>(fd, peer.protocol(), loop, routes, remoteAddr(peer), head_budget, pool);
  } catch (...) {
    ::close(fd);
    throw;
  }
  Connection::Serve(std::move(c));
}

}  // namespace http
