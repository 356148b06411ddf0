#include "http/session.h"

#include <utility>

#include "http/http_date.h"
#include "http/log.h"
#include "http/panic.h"

namespace http {
namespace {

// Input kept beyond this between requests is given back to the allocator.
constexpr size_t kKeepInputCapacity = 4096;

}  // namespace

Session::Session(const RouteTable& routes, std::string remote_addr)
    : routes_(routes), remote_addr_(std::move(remote_addr)) {}

void Session::Append(std::span<const char> bytes) {
  // Requests are taken from the front by moving in_pos_; the bytes they
  // took are dropped here, once, rather than after every request of a burst.
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.append(bytes.data(), bytes.size());
}

std::span<const char> Session::pending() const {
  return std::span<const char>(in_).subspan(in_pos_);
}

void Session::consume(size_t n) {
  in_pos_ += n;
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
    if (in_.capacity() > kKeepInputCapacity) in_.shrink_to_fit();
  }
}

void Session::EndOfInput() { input_ended_ = true; }

Session::Action Session::Next() {
  switch (state_) {
    case State::kHead:
      return readHead();
    case State::kBody:
      return discardBody();
    case State::kWrite:
      return Action::kWrite;
    case State::kClosed:
      return Action::kClose;
  }
  return Action::kClose;
}

Session::Action Session::readHead() {
  if (pending().empty()) {
    // A client that goes quiet mid-head gets no reply: there is no request
    // to answer.
    if (input_ended_) state_ = State::kClosed;
    return input_ended_ ? Action::kClose : Action::kRead;
  }
  // The head stays in in_ until it ends: the reader is given all of it
  // each time and keeps only how far it has read.
  const ReadResult r = reader_.Feed(pending());
  consume(r.Consumed);
  switch (r.State) {
    case ReadState::kNeedMore:
      if (input_ended_) state_ = State::kClosed;
      return input_ended_ ? Action::kClose : Action::kRead;
    case ReadState::kError:
      raw_reply_ = ErrorReply(r.Status);
      close_after_ = true;
      state_ = State::kWrite;
      return Action::kWrite;
    case ReadState::kDone:
      break;
  }
  request_.emplace(reader_.Take());
  request_->RemoteAddr = remote_addr_;
  writer_ = std::make_unique<ResponseWriter>();
  must_close_ = false;
  discarded_ = 0;

  const auto fault = RunGuarded([this] { dispatch(); });
  if (fault) {
    LogLine("http: panic serving " + remote_addr_ + ": " + fault->What + "\n" + fault->Trace);
    state_ = State::kClosed;
    return Action::kClose;
  }

  const Request& req = *request_;
  if (req.RawQuery.find(';') != std::string::npos) {
    LogLine("http: URL query contains semicolon, which is not a supported separator; "
            "parts of the query may be stripped when parsed");
  }
  if (req.Framing == BodyFraming::kNone) return finish();
  if (req.ExpectContinue) {
    // The client waits for a go-ahead that never comes; its body cannot be
    // told from a next request.
    must_close_ = true;
    return finish();
  }
  if (req.Framing == BodyFraming::kLength && req.ContentLength > kMaxDiscard) {
    must_close_ = true;
    return finish();
  }
  body_.emplace(req);
  state_ = State::kBody;
  return discardBody();
}

void Session::dispatch() {
  const Request& req = *request_;
  if (req.Target == "*") return;  // OPTIONS *: 200 with an empty body
  Dispatch d = Decide(req, routes_);
  if (d.What == Dispatch::Kind::kHandler) {
    (*d.Target)(*writer_, req);
    return;
  }
  for (const Field& f : d.Reply.Fields) writer_->Header().Add(f.Name, f.Value);
  writer_->WriteHeader(d.Reply.Status);
  (void)writer_->Write(d.Reply.Body);
}

Session::Action Session::discardBody() {
  if (!pending().empty()) {
    const BodyStep step = body_->Feed(pending(), kMaxDiscard - discarded_);
    consume(step.Consumed);
    discarded_ += step.DataBytes;
    if (step.Error != ReadError::kNone) {
      must_close_ = true;
      return finish();
    }
  }
  if (body_->Done()) return finish();
  if (discarded_ == kMaxDiscard && body_->WantsData()) {
    must_close_ = true;  // more body is left than is worth reading
    return finish();
  }
  if (input_ended_) {
    must_close_ = true;
    return finish();
  }
  return Action::kRead;
}

Session::Action Session::finish() {
  body_.reset();
  std::string_view date = CurrentDate();
  reply_ = Complete(*writer_, CompletionContext{&*request_, must_close_, date});
  close_after_ = reply_.Close;
  state_ = State::kWrite;
  return Action::kWrite;
}

std::array<std::span<const uint8_t>, 4> Session::Output() const {
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (!raw_reply_.empty()) return {bytes(raw_reply_), {}, {}, {}};
  return {bytes(reply_.Head), bytes(reply_.ChunkPrefix), reply_.Body, bytes(reply_.ChunkSuffix)};
}

void Session::Sent() {
  raw_reply_.clear();
  reply_ = OutgoingReply{};
  writer_.reset();
  request_.reset();
  state_ = close_after_ ? State::kClosed : State::kHead;
}

}  // namespace http
