#include "Server/koch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "image/picture.h"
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
  explicit FileSource(int fd) : fd_(fd) {}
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

 private:
  std::optional<size_t> readFd(std::span<uint8_t> buf) {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::nullopt;
    }
  }

  int fd_;
  std::array<uint8_t, 65536> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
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
  std::optional<png::DecodeResult> decoded;
  {
    FileSource file(fd);
    decoded.emplace(png::Decode(file));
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
