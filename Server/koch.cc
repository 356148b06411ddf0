#include "Server/koch.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "http/log.h"
#include "image/picture.h"
#include "png/budget.h"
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
  bool Write(std::span<const uint8_t> bytes) override { return w_.Write(bytes); }

 private:
  http::ResponseWriter& w_;
};

// A file opened read-only, read front to back through a buffer, closed when
// this goes.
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
  std::array<uint8_t, 65536> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The share of the memory the process may use that the pictures being
// decoded (and encoded again) may hold together; the rest is for the
// connections, the replies on their way out and everything else.
constexpr size_t kBudgetShareDivisor = 2;
// How long a request waits for its picture's memory while other requests
// hold it, before it gets the 500 reply.
constexpr std::chrono::seconds kBudgetWait{10};

// Blocks this large are mapped for each allocation and unmapped when
// freed. Left to itself, glibc raises that threshold to the size of the
// last block freed (up to 32 MiB), and then keeps freed pictures in each
// thread's arena: the process would hold a large picture's worth per
// thread after the budget had been given back. Smaller blocks stay in the
// arenas, where the next request finds them without faulting pages in.
constexpr size_t kMapThreshold = size_t{4} << 20;
// Free memory at the top of an arena goes back to the system once it
// passes this. Fixing kMapThreshold leaves this at glibc's 128 KiB; as the
// arenas hold only blocks below kMapThreshold, about one request's worth
// per thread, keeping them saves each request faulting those pages in.
constexpr size_t kTrimThreshold = size_t{32} << 20;

// The budget, made at the first request for the picture; the allocator
// settings, which are the whole process's, are made with it.
png::MemoryBudget& pictureBudget() {
  static png::MemoryBudget budget([] {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
#ifdef KOCH_PICTURE_BUDGET_BYTES
    return size_t{KOCH_PICTURE_BUDGET_BYTES};
#else
    return png::ProcessMemoryLimit() / kBudgetShareDivisor;
#endif
  }());
  return budget;
}

// One request's share of the budget: what its picture needs to be decoded
// and sent again, held until the request is done; logs why it refuses.
class RequestGate final : public png::MemoryGate {
 public:
  RequestGate(png::MemoryBudget& budget, std::chrono::steady_clock::time_point deadline)
      : budget_(budget), deadline_(deadline) {}
  ~RequestGate() override { budget_.Release(held_); }
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  bool ReservePicture(image::Kind kind, const image::Rectangle& bounds, size_t bytes) override {
    // The encoding holds the picture, its own buffers and the reply, whose
    // body may grow to twice the compressed stream it holds: 2 * encode
    // bounds that from above.
    const size_t pixels = image::PixelBytes(kind, bounds).value_or(SIZE_MAX);
    const size_t encode = png::EncodeBytes(kind, bounds);
    size_t sending = SIZE_MAX;
    if (pixels < SIZE_MAX / 4 && encode < SIZE_MAX / 4) sending = pixels + 3 * encode;
    return take(std::max(bytes, sending));
  }
  bool ReserveMore(size_t bytes) override { return take(bytes); }

 private:
  bool take(size_t n) {
    const size_t cap = budget_.Capacity();
    png::MemoryBudget::Outcome o = png::MemoryBudget::Outcome::kNeverFits;
    if (n <= cap - held_) o = budget_.Reserve(n, deadline_);
    if (o == png::MemoryBudget::Outcome::kGranted) {
      held_ += n;
      return true;
    }
    const size_t total = n > SIZE_MAX - held_ ? SIZE_MAX : held_ + n;
    http::LogLine("koch: /pluto: the picture needs " + std::to_string(total) +
                  " bytes of the budget of " + std::to_string(cap) +
                  (o == png::MemoryBudget::Outcome::kNeverFits
                       ? ": it can never fit"
                       : ": not free within " + std::to_string(kBudgetWait.count()) + " s"));
    return false;
  }

  png::MemoryBudget& budget_;
  const std::chrono::steady_clock::time_point deadline_;
  size_t held_ = 0;
};

void internalError(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  (void)w.Write("500 Internal Server Error\n");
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

std::string_view PicturePath() { return KOCH_PICTURE_PATH; }

void RegisterRoutes(http::RouteTable& routes) {
  routes.Handle("/pippo", pagePippo);
  routes.Handle("/pluto", pagePluto);
  routes.Handle("/koch.png", kochImage);
}

void pagePippo(http::ResponseWriter& w, const http::Request&) { (void)w.Write(kGreeting); }

void pagePluto(http::ResponseWriter& w, const http::Request&) {
  const int fd = ::open(KOCH_PICTURE_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return internalError(w);
  // Declared first, so that the reservation outlives the picture and the
  // encoding: it is given back once the reply is made.
  RequestGate gate(pictureBudget(), std::chrono::steady_clock::now() + kBudgetWait);
  std::optional<png::DecodeResult> decoded;
  {
    FileSource file(fd);
    decoded.emplace(png::Decode(file, &gate));
  }  // the file is closed before the encoding starts
  if (!decoded->Ok()) return internalError(w);
  ReplySink sink(w);
  (void)png::Encode(decoded->Picture(), sink);
}

void kochImage(http::ResponseWriter& w, const http::Request&) {
  image::Canvas i(image::Rectangle{0, 0, 500, 500});
  tortlet::Tortlet t = tortlet::NewTortlet(i, tortlet::Position{250, 450});
  kochCurve(t, 4.0, 4);
  ReplySink sink(w);
  (void)png::Encode(i, sink);
}

}  // namespace koch
