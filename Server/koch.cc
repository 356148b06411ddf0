#include "Server/koch.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "http/diag/log.h"
#include "http/serving/blocking.h"
#include "image/picture.h"
#include "memory/budget.h"
#include "memory/limit.h"
#include "png/decode.h"
#include "png/encode.h"
#include "png/sink.h"
#include "png/source.h"

namespace koch {
namespace {

// Lets the PNG codec write into a reply.
class ReplySink final : public png::ByteSink {
 public:
  explicit ReplySink(http::ResponseWriter& w) : w_(w) {}
  bool Write(std::span<const uint8_t> bytes) override {
    w_.Write(bytes);
    return true;
  }

 private:
  http::ResponseWriter& w_;
};

// Opens path read-only; -1 when it cannot be opened. A regular file whose
// path the kernel has cached opens without waiting: it is tried so first
// (openat2 with RESOLVE_CACHED, and O_NONBLOCK, which a regular file's open
// and reads ignore). Anything else (a path to look up on the disk, a FIFO
// that waits for a writer) is opened again by an open that may wait, which
// the thread says while it does.
int openFile(const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_CACHED;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
  }
  const http::Blocking blocking;
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

// A file opened read-only, read front to back through a buffer, closed when
// this goes. A read that the page cache can serve does not wait and is
// tried first (RWF_NOWAIT); one that may wait (for the disk, for a pipe's
// writer) says so while it does.
class FileSource final : public png::ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<size_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::optional<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == end_ && !buf.empty()) {
      if (buf.size() >= buffer_.size()) return readFd(buf);
      const auto n = readFd(buffer_);
      if (!n) return std::nullopt;
      pos_ = 0;
      end_ = *n;
    }
    const size_t n = std::min(buf.size(), end_ - pos_);
    std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // The file's size when opened less what has been taken; the file may
  // change meanwhile, which is why this is only a hint.
  std::optional<size_t> RemainingHint() const override {
    if (!size_) return std::nullopt;
    return *size_ - std::min(*size_, taken_ - (end_ - pos_));
  }

 private:
  std::optional<size_t> readFd(std::span<uint8_t> buf) {
    iovec part{buf.data(), buf.size()};
    ssize_t cached = -1;
    do {
      cached = ::preadv2(fd_, &part, 1, -1, RWF_NOWAIT);
    } while (cached < 0 && errno == EINTR);
    if (cached >= 0) {
      taken_ += static_cast<size_t>(cached);
      return static_cast<size_t>(cached);
    }
    const http::Blocking blocking;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        taken_ += static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return std::nullopt;
    }
  }

  int fd_;
  std::optional<size_t> size_;
  size_t taken_ = 0;  // bytes read from the file, into buffer_ or past it
  // The size of png::Decode's own reads (its chunk reader asks for 64 KiB
  // at a time, or for more straight into the picture's data): a read as
  // large goes to the file without this buffer, which serves smaller ones.
  std::array<uint8_t, 65536> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The share of the memory the process may use that the pictures' budget
// holds by default.
constexpr size_t kBudgetShareDivisor = 2;
// How long a request waits for its picture's memory while other requests
// hold it, before it gets the 500 reply.
constexpr std::chrono::seconds kBudgetWait{10};

// One request's share of the budget: what its picture needs to be decoded
// and sent again. A share that is not free now is not waited for here:
// the gate notes it, the decoding stops, and the handler asks the layer to
// call it again once the share is set aside (the deadline permitting).
class RequestGate final : public png::MemoryGate {
 public:
  // held: what an earlier call of this request was granted.
  RequestGate(memory::Budget& budget, memory::Reservation held) : budget_(budget), held_(std::move(held)) {}

  bool ReservePicture(image::Kind kind, const image::Rectangle& bounds, size_t bytes) override {
    // The encoding holds the picture, its own buffers and the reply, whose
    // body holds at most kBodyGrowth times the compressed stream: that
    // times encode bounds it from above.
    constexpr size_t kReplyGrowth = http::ResponseWriter::kBodyGrowth;
    const size_t pixels = image::PixelBytes(kind, bounds).value_or(SIZE_MAX);
    const size_t encode = png::EncodeBytes(kind, bounds);
    size_t sending = SIZE_MAX;
    static_assert(1 + kReplyGrowth <= 3, "each term below SIZE_MAX / 4: no overflow");
    if (pixels < SIZE_MAX / 4 && encode < SIZE_MAX / 4) sending = pixels + (1 + kReplyGrowth) * encode;
    return take(std::max(bytes, sending));
  }
  bool ReserveMore(size_t bytes) override { return take(bytes); }

  // The bytes in all that a refused reservation would have brought the
  // request to, or 0 when none was refused.
  size_t Wanted() const { return wanted_; }
  // What the request holds.
  memory::Reservation& Held() { return held_; }

 private:
  bool take(size_t n) {
    if (used_ <= held_.Bytes() && n <= held_.Bytes() - used_) {
      used_ += n;  // granted to an earlier call
      return true;
    }
    const size_t more = n - (held_.Bytes() - used_);
    memory::Reservation got = budget_.TryReserve(more);
    if (got.Bytes() == more) {
      held_.Merge(std::move(got));
      used_ += n;
      return true;
    }
    wanted_ = more > SIZE_MAX - held_.Bytes() ? SIZE_MAX : held_.Bytes() + more;
    return false;
  }

  memory::Budget& budget_;
  memory::Reservation held_;
  size_t used_ = 0;  // of held_, by the reservations made
  size_t wanted_ = 0;
};

void internalError(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  w.Write("500 Internal Server Error\n");
}

constexpr std::string_view kGreetingText =
    "\n"
    "      <!doctype html>\n"
    "      <title>Pagina pippo</title>\n"
    "      <h1>Pippo</h1>\n"
    "      <p>Sono pippo e sono qui per prendermi cura di te&hellip;\n"
    "      <p>Questo \xC3\xA8 un altro <b>paragrafo</b>\n"
    "\n"
    "      <p><img src=\"/pluto\">\n"
    "    ";
static_assert(kGreetingText.size() == 220);

}  // namespace

const std::string_view kGreeting = kGreetingText;

void RegisterRoutes(http::RouteTable& routes, Pictures& pictures) {
  routes.Handle("/pippo", pagePippo, http::Runs::kQuick);
  routes.Handle(
      "/pluto", [&pictures](http::ResponseWriter& w, const http::Request& r) { pictures.pagePluto(w, r); },
      http::Runs::kLong);
  routes.Handle("/koch.png", kochImage, http::Runs::kLong);
}

Pictures::Pictures(const Options& options)
    : path_(options.PicturePath),
      budget_(options.PictureBudgetBytes != 0 ? options.PictureBudgetBytes
                                              : memory::ProcessMemoryLimit() / kBudgetShareDivisor) {}

void pagePippo(http::ResponseWriter& w, const http::Request&) { w.Write(kGreeting); }

void Pictures::pagePluto(http::ResponseWriter& w, const http::Request&) {
  const int fd = openFile(path_.c_str());
  if (fd < 0) return internalError(w);
  memory::Budget& budget = budget_;
  http::ResponseWriter::Retry* const retry = w.Retried();
  const auto deadline = retry ? retry->AskedDeadline : std::chrono::steady_clock::now() + kBudgetWait;
  RequestGate gate(budget, retry ? std::move(retry->Granted) : memory::Reservation());
  std::optional<png::DecodeResult> decoded;
  {
    FileSource file(fd);
    decoded.emplace(png::Decode(file, &gate));
  }  // the file is closed before the encoding starts
  if (!decoded->Ok()) {
    const size_t wanted = gate.Wanted();
    if (wanted == 0) return internalError(w);
    const bool fits = wanted <= budget.Capacity();
    if (fits && std::chrono::steady_clock::now() < deadline) {
      // Whatever this call holds goes back first: a request that held a
      // part while it waited for the rest could keep the others from ever
      // getting theirs.
      gate.Held().Reset();
      return w.RetryWhenGranted(budget, wanted, deadline);
    }
    http::LogLine("koch: /pluto: the picture needs " + std::to_string(wanted) + " bytes of the budget of " +
                  std::to_string(budget.Capacity()) +
                  (fits ? ": not free within " + std::to_string(kBudgetWait.count()) + " s" : ": it can never fit"));
    return internalError(w);
  }
  {
    ReplySink sink(w);
    (void)png::Encode(decoded->Picture(), sink);
  }
  decoded.reset();
  // The reply keeps what its body holds until its last byte is written.
  memory::Reservation& held = gate.Held();
  held.ShrinkTo(std::min(held.Bytes(), w.BodyHeapBytes()));
  w.HoldUntilSent(std::move(held));
}

void kochImage(http::ResponseWriter& w, const http::Request&) {
  image::Canvas i(image::Rectangle{0, 0, 500, 500});
  tortlet::Tortlet t = tortlet::NewTortlet(i, tortlet::Position{250, 450});
  kochCurve(t, 4.0, 4);
  ReplySink sink(w);
  (void)png::Encode(i, sink);
}

}  // namespace koch
