#include "http/session/session.h"

#include <array>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "http/core/body.h"
#include "http/core/http_date.h"
#include "http/diag/log.h"
#include "http/diag/panic.h"
#include "http/reply/response.h"

namespace http {
namespace {

// Free space asked for per read. A head is usually a few hundred bytes; a
// long one gets as much free space as it holds, so that its buffer doubles
// (few moves) and stays within twice the head's bytes, up to kMaxHeadBuffer.
// A skipped body is read kBodyReadSpace at a time, in a buffer that stays
// below InputBuffer's kMapFrom while what it holds besides is within the
// allowance. (The connection reads at most kMaxRead at
// a time whatever the space.)
constexpr size_t kHeadReadSpace = 512;
constexpr size_t kBodyReadSpace = 4096;
// A head of the limit, one read past it, and room for that read.
constexpr size_t kMaxHeadBuffer = RequestReader::kMaxHeadBytes + 2 * Session::kMaxRead;
static_assert(kMaxHeadBuffer <= InputBuffer::kMapped, "a head of the limit is mapped once");
// What a head longer than the allowance draws on the budget: the input
// buffer it may grow to and the request made of it, which is at most the
// head's size and lives until its reply has been sent.
constexpr size_t kLongHeadCharge = kMaxHeadBuffer + RequestReader::kMaxHeadBytes - Session::kAllowance;
static_assert(kLongHeadCharge == 2'105'344, "the figure session.h gives");
static_assert(kLongHeadCharge <= Session::kMinHeadBudget, "a long head can always be granted");

// The exchange's reply: the handler writes it, completion reads it, and
// the session answers from it what the handler asked of a budget.
class ExchangeReply final : public WrittenReply {
 public:
  // The handler asked to be called again once budget is set aside for it.
  bool RetryAsked() const { return ask_budget_ != nullptr; }
  // What it asked to wait for. REQUIRES: RetryAsked().
  Session::Wait Asked() const { return {.Budget = ask_budget_, .Bytes = ask_bytes_, .Deadline = ask_deadline_}; }
  // Makes this the new writer for the handler's next call, which holds
  // what was set aside for it and the deadline it asked with.
  // REQUIRES: RetryAsked().
  void StartAgain(memory::Reservation granted) {
    const Deadline deadline = ask_deadline_;
    *this = ExchangeReply();
    retried_.emplace(Retry{std::move(granted), deadline});
  }
};

}  // namespace

struct Session::Exchange {
  // Set up by the members' own initialisers, without zeroing the buffers
  // the writer and the reply keep in place.
  Exchange() {}
  // For a request read: it, its route and its context are made in their
  // places. OPTIONS * has no route: 200, empty.
  Exchange(RequestReader& reader, const RouteTable& routes)
      : request(reader.Take()),
        route(request.Target != "*" ? FindRoute(request, routes) : Route()),
        context(ContextOf(request, false, {})) {}

  Request request;
  Route route;
  std::optional<Fault> fault;  // the handler failed
  ExchangeReply writer;
  std::optional<BodyDecoder> body;
  uint64_t discarded = 0;
  bool must_close = false;
  // What the reply's completion needs of the request, taken while the
  // request's views of the input are valid: the body's reads reuse it.
  ReplyContext context;
  OutgoingReply reply;
};

// One allocation for all that reading and answering a request takes, when
// it fits: the input buffer's first block, the reader, and the exchange,
// whose writer and reply keep a body of up to the writer's buffer and an
// ordinary head in place.
struct Session::Buffers {
  Buffers() {}

  std::array<char, kHeadReadSpace> input;
  RequestReader reader;
  std::optional<Exchange> exchange;
};

Session::SpareBuffers::SpareBuffers() = default;
Session::SpareBuffers::~SpareBuffers() = default;

Session::Buffers& Session::buffers() {
  if (!buffers_) {
    if (spare_ != nullptr && spare_->block_) {
      buffers_ = std::move(spare_->block_);
    } else {
      buffers_ = std::make_unique<Buffers>();
    }
    in_.Lend(buffers_->input);
  }
  return *buffers_;
}

void Session::releaseBuffers(bool reusable) {
  in_.ReleaseIfEmpty();
  if (!buffers_) return;
  if (reusable && spare_ != nullptr && !spare_->block_) {
    // Between requests the reader holds no head; what it may still hold
    // of a long decoded path goes, so the spare is of a fixed size.
    buffers_->reader.ReleaseStorage();
    spare_->block_ = std::move(buffers_);
  } else {
    buffers_.reset();
  }
}

void Session::endExchange() {
  buffers_->exchange.reset();
  ex_ = nullptr;
}

Session::Session(const RouteTable& routes, std::string remote_addr, memory::Budget* head_budget,
                 SpareBuffers* spare)
    : routes_(routes), remote_addr_(std::move(remote_addr)), head_budget_(head_budget), spare_(spare) {}

Session::~Session() = default;

std::span<char> Session::ReadSpace() {
  buffers();
  return in_.Space(read_want_);
}

void Session::NothingArrived() {
  if (!BetweenRequests()) return;
  releaseBuffers(true);
}

Session::Action Session::read() {
  const size_t held = in_.Data().size();
  // Between requests, with a buffer within the allowance: the first read
  // of a head, which needs no budget.
  if (held == 0 && state_ == State::kHead && in_.Capacity() <= kAllowance) {
    read_want_ = kHeadReadSpace;
    return Action::kRead;
  }
  if (state_ == State::kBody) {
    read_want_ = static_cast<uint32_t>(held + kHeadReadSpace < kBodyReadSpace ? kBodyReadSpace - held : kHeadReadSpace);
  } else {
    // Doubling, up to what a head of the limit needs.
    const size_t most = kMaxHeadBuffer > held + kHeadReadSpace ? kMaxHeadBuffer - held : kHeadReadSpace;
    read_want_ = static_cast<uint32_t>(std::clamp(held, kHeadReadSpace, most));
  }
  const size_t capacity = in_.CapacityFor(read_want_);
  const size_t over = capacity > kAllowance ? capacity - kAllowance : 0;
  if (head_budget_ == nullptr || over <= charge_.Bytes()) return Action::kRead;
  // All that a head may come to, at once: connections that each held part
  // of what they need while they waited for the rest could hold all of the
  // budget between them and wait for ever.
  const size_t more = std::max(over, kLongHeadCharge) - charge_.Bytes();
  memory::Reservation got = head_budget_->TryReserve(more);
  if (got.Bytes() == more) {
    charge_.Merge(std::move(got));
    return Action::kRead;
  }
  read_want_ = static_cast<uint32_t>(more);
  resume_ = state_;
  state_ = State::kWaitInput;
  return Action::kWait;
}

void Session::settleCharge() {
  // Kept whole while the buffer is still past the allowance (bytes of a
  // next request in it): they may grow into a long head, whose request the
  // charge pays for too.
  if (charge_.Bytes() != 0 && in_.Capacity() <= kAllowance) charge_.Reset();
}

Session::Wait Session::Waiting() const {
  if (state_ == State::kWaitInput) return Wait{.Budget = head_budget_, .Bytes = read_want_, .Deadline = std::nullopt};
  return ex_->writer.Asked();
}

void Session::Granted(memory::Reservation granted) {
  if (state_ == State::kWaitInput) {
    charge_.Merge(std::move(granted));
    state_ = resume_;
    return;
  }
  // kWaitRetry: the handler runs again on a new writer that holds what was
  // set aside for it.
  ex_->writer.StartAgain(std::move(granted));
  state_ = State::kHandle;
}

void Session::Received(size_t n) { in_.Commit(n); }

void Session::Append(std::span<const char> bytes) {
  buffers();
  in_.Append(bytes);
}

void Session::EndOfInput() { input_ended_ = true; }

Session::Action Session::Next() {
  switch (state_) {
    case State::kHead:
      return readHead();
    case State::kHandle:
      return Action::kHandle;
    case State::kHandled:
      return afterHandler();
    case State::kBody:
      return discardBody();
    case State::kWaitInput:
    case State::kWaitRetry:
      return Action::kWait;
    case State::kWrite:
      return Action::kWrite;
    case State::kClosed:
      return Action::kClose;
  }
  return Action::kClose;
}

Session::Action Session::readHead() {
  if (in_.Empty()) {
    // A client that goes quiet mid-head gets no reply: there is no request
    // to answer.
    if (!input_ended_) return read();
    state_ = State::kClosed;
    return Action::kClose;
  }
  // The head stays in in_ until it ends: the reader is given all of it
  // each time and keeps only how far it has read.
  RequestReader& reader = buffers().reader;
  const ReadResult r = reader.Feed(in_.Data());
  in_.Consume(r.Consumed);
  switch (r.State) {
    case ReadState::kNeedMore:
      if (!input_ended_) return read();
      state_ = State::kClosed;
      return Action::kClose;
    case ReadState::kError:
      return replyAndClose(r.Status);
    case ReadState::kDone:
      break;
  }
  ex_ = &buffers_->exchange.emplace(reader, routes_);
  ex_->request.RemoteAddr = remote_addr_;
  state_ = State::kHandle;
  return Action::kHandle;
}

bool Session::HandlerRunsLong() const { return ex_->route.Where == Runs::kLong; }

void Session::Handle() {
  Exchange& ex = *ex_;
  ex.fault = RunGuarded([&] {
    if (ex.request.Target != "*") ServeRoute(ex.route, ex.writer, ex.request);  // OPTIONS *: 200, empty
  });
  state_ = State::kHandled;
}

Session::Action Session::afterHandler() {
  Request& req = ex_->request;
  if (ex_->fault) {
    LogLine("http: panic serving " + remote_addr_ + ": " + ex_->fault->What + "\n" + ex_->fault->Trace);
    client_may_send_ = !in_.Empty() || req.Framing != BodyFraming::kNone;
    endExchange();
    state_ = State::kClosed;
    return Action::kClose;
  }
  if (ex_->writer.RetryAsked()) {
    state_ = State::kWaitRetry;
    return Action::kWait;
  }

  if (req.RawQuery.find(';') != std::string::npos) {
    LogLine("http: URL query contains semicolon, which is not a supported separator; "
            "parts of the query may be stripped when parsed");
  }
  if (req.Framing == BodyFraming::kNone) return finish();
  if (req.ExpectContinue) {
    // The client waits for a go-ahead that never comes; its body cannot be
    // told from a next request.
    ex_->must_close = true;
    return finish();
  }
  if (req.Framing == BodyFraming::kLength && req.ContentLength > kMaxDiscard) {
    ex_->must_close = true;
    return finish();
  }
  ex_->body.emplace(req);
  state_ = State::kBody;
  return discardBody();
}

Session::Action Session::discardBody() {
  Exchange& ex = *ex_;
  if (!in_.Empty()) {
    const BodyStep step = ex.body->Feed(in_.Data(), kMaxDiscard - ex.discarded);
    in_.Consume(step.Consumed);
    ex.discarded += step.DataBytes;
    if (step.Error != ReadError::kNone) {
      ex.must_close = true;
      return finish();
    }
  }
  if (ex.body->Done()) return finish();
  if (ex.discarded == kMaxDiscard && ex.body->WantsData()) {
    ex.must_close = true;  // more body is left than is worth reading
    return finish();
  }
  if (input_ended_) {
    ex.must_close = true;
    return finish();
  }
  return read();
}

Session::Action Session::finish() {
  Exchange& ex = *ex_;
  const bool body_left = ex.body && !ex.body->Done();
  ex.body.reset();
  ReplyContext context = ex.context;
  context.MustClose = ex.must_close;
  context.Date = CurrentDate();
  CompleteInto(ex.writer, context, ex.reply);
  if (ex.reply.RefusedStatus != 0) {
    LogLine("http: cannot send status " + std::to_string(ex.reply.RefusedStatus) + " from the handler serving " +
            remote_addr_ + "; sent 500 instead");
  }
  if (ex.reply.Close) {
    client_may_send_ = !input_ended_ && (body_left || ex.must_close || !in_.Empty());
  }
  state_ = State::kWrite;
  return Action::kWrite;
}

Session::Action Session::replyAndClose(int status) {
  ex_ = &buffers().exchange.emplace();
  WriteErrorReply(ex_->writer, status);
  CompleteInto(ex_->writer, ReplyContext{.KeepAlive = false, .MustClose = true, .Date = CurrentDate()}, ex_->reply);
  client_may_send_ = !input_ended_;
  state_ = State::kWrite;
  return Action::kWrite;
}

std::array<std::span<const uint8_t>, 4> Session::Output() const {
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const OutgoingReply& r = ex_->reply;
  return {bytes(r.Head), bytes(r.ChunkPrefix), r.Body, bytes(r.ChunkSuffix)};
}

bool Session::LastOutput() const { return ex_->reply.Close; }

void Session::Sent() {
  const bool close = ex_->reply.Close;
  endExchange();
  // The input taken for the request was kept while it was answered; with
  // no next request's bytes in it, the buffers go back.
  if (in_.Empty()) releaseBuffers(!close);
  settleCharge();
  state_ = close ? State::kClosed : State::kHead;
}

}  // namespace http
