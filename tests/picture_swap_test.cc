// The stored picture replaced while requests for "/pluto" are under way, on
// a koch built to read it from the build tree: every reply is the whole old
// picture, the whole new one or the 500 reply, never a mixture.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "image/picture.h"
#include "png/decode.h"
#include "png/encode.h"
#include "png/sink.h"
#include "png/test_util.h"
#include "tests/http_client.h"
#include "tests/serving.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_http::Connection;
using testing_serving::ServerProcess;

constexpr uint16_t kPort = 3000;
const std::string kGetPluto = "GET /pluto HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Noise with straight alpha, so that the file is larger than one read and
// its re-encoding keeps the alpha channel.
image::Nrgba8Image noise(uint32_t seed) {
  image::Nrgba8Image p(image::Rectangle{0, 0, 160, 160});
  std::mt19937 rng(seed);
  for (uint8_t& b : p.Pix()) b = static_cast<uint8_t>(rng());
  return p;
}

std::string encode(const image::Nrgba8Image& p) {
  png::test::VectorSink sink;
  EXPECT_EQ(png::Encode(p, sink), png::Error::kOk);
  return std::string(sink.Data().begin(), sink.Data().end());
}

bool decodesTo(const std::string& body, const image::Nrgba8Image& want) {
  const auto r = png::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!r.Ok()) return false;
  const auto* got = std::get_if<image::Nrgba8Image>(&r.Picture());
  return got && got->Bounds() == want.Bounds() && std::ranges::equal(got->Pix(), want.Pix());
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Replaces the file whole: a new file renamed over the old one.
void replaceAtomically(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  writeAll(fd, bytes);
  ::close(fd);
  fs::rename(tmp, path);
}

// Rewrites the file in place, in two halves with a pause between, so that
// readers may see it short or half old.
void rewriteInPlace(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  writeAll(fd, std::string_view(bytes).substr(0, bytes.size() / 2));
  std::this_thread::sleep_for(200us);
  writeAll(fd, std::string_view(bytes).substr(bytes.size() / 2));
  ::close(fd);
}

std::optional<testing_http::Reply> getPluto() { return testing_http::Get(kPort, kGetPluto); }

TEST(PictureSwapTest, RepliesAreWholeOldOrWholeNewPicturesOrTheErrorReply) {
  ASSERT_FALSE(testing_serving::PortTaken(kPort)) << "something else listens on port 3000";
  const fs::path dir = TMP_PICTURE_DIR;
  const fs::path path = dir / "neve.png";
  fs::create_directories(dir);
  const image::Nrgba8Image old_picture = noise(1), new_picture = noise(2);
  const std::string old_file = encode(old_picture), new_file = encode(new_picture);
  replaceAtomically(path, old_file);

  auto koch = ServerProcess::Koch(KOCH_WITH_OPTIONS_PATH, {"--picture", (dir / "neve.png").string()});
  ASSERT_TRUE(koch->ok()) << koch->Log();

  // What each state of the file gives, one request at a time.
  const auto old_reply = getPluto();
  replaceAtomically(path, new_file);
  const auto new_reply = getPluto();
  fs::remove(path);
  const auto error_reply = getPluto();
  ASSERT_TRUE(old_reply && new_reply && error_reply);
  ASSERT_EQ(old_reply->Status, 200);
  ASSERT_EQ(new_reply->Status, 200);
  ASSERT_EQ(error_reply->Status, 500);
  ASSERT_TRUE(decodesTo(old_reply->Body, old_picture));
  ASSERT_TRUE(decodesTo(new_reply->Body, new_picture));
  ASSERT_NE(old_reply->Body, new_reply->Body);
  replaceAtomically(path, old_file);

  std::atomic<bool> done{false};
  std::atomic<int> olds{0}, news{0}, errors{0}, torn{0};
  std::string first_torn;
  std::mutex torn_mutex;
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      auto c = std::make_unique<Connection>(kPort);
      while (!done) {
        c->Send(kGetPluto);
        const auto r = c->ReadReply(false, 10000);
        if (r && r->Status == 200 && r->Body == old_reply->Body) {
          ++olds;
        } else if (r && r->Status == 200 && r->Body == new_reply->Body) {
          ++news;
        } else if (r && r->Status == 500 && r->Body == error_reply->Body) {
          ++errors;
        } else {
          if (++torn == 1) {
            const std::lock_guard lock(torn_mutex);
            first_torn = r ? r->StatusLine + ", " + std::to_string(r->Body.size()) + " bytes" : "no reply";
          }
          c = std::make_unique<Connection>(kPort);
        }
      }
    });
  }
  // Both ways of replacing, turn about, for a bounded number of rounds.
  const auto start = std::chrono::steady_clock::now();
  int swaps = 0;
  for (; swaps < 400 && std::chrono::steady_clock::now() - start < 8s; ++swaps) {
    const std::string& bytes = swaps % 2 ? old_file : new_file;
    if (swaps % 4 < 2) {
      replaceAtomically(path, bytes);
    } else {
      rewriteInPlace(path, bytes);
    }
    std::this_thread::sleep_for(2ms);
  }
  done = true;
  for (auto& t : readers) t.join();

  std::printf("%d swaps: %d old pictures, %d new pictures, %d error replies, %d torn\n", swaps, olds.load(),
              news.load(), errors.load(), torn.load());
  EXPECT_EQ(torn, 0) << "first: " << first_torn;
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  EXPECT_EQ(testing_serving::SanitizerReports(koch->Stop()), "");
  fs::remove(path);
}

}  // namespace
