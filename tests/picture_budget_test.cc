// The picture budget of "/pluto", on a koch given a budget of 128 MiB that
// reads its picture from the build tree: a picture that can never fit
// gets the 500 reply and the server goes on; pictures that fit alone but
// not together are served one after another, within the budget.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/picture.h"
#include "png/chunk.h"
#include "png/decode.h"
#include "png/encode.h"
#include "png/sink.h"
#include "png/test_util.h"
#include "tests/http_client.h"
#include "tests/koch_fixture.h"
#include "tests/serving.h"

namespace {

namespace fs = std::filesystem;
using testing_serving::KochTest;

constexpr uint16_t kPort = 3000;
constexpr size_t kBudget = size_t{128} << 20;  // as the program is given
const std::string kGetPluto = "GET /pluto HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kGetPippo = "GET /pippo HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Deflate's bits, from the low bit of each byte; Huffman codes from their
// top bit.
class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) put((v >> i) & 1);
  }
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) put((code >> i) & 1);
  }
  void ZeroBits(uint64_t n) {
    for (; n > 0 && bit_ != 0; --n) put(0);
    bytes_.resize(bytes_.size() + n / 8, 0);
    for (n %= 8; n > 0; --n) put(0);
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  void put(uint32_t b) {
    if (bit_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | b << bit_);
    bit_ = (bit_ + 1) & 7;
  }
  std::vector<uint8_t> bytes_;
  int bit_ = 0;
};

// The zlib stream of n zero bytes at deflate's best ratio: one dynamic
// block whose code gives the length 258 (symbol 285) and the distance 1
// one bit each, both the all-zero code, so that after a literal 0 every
// 258 bytes take two zero bits.
std::vector<uint8_t> zlibOfZeros(uint64_t n) {
  BitWriter w;
  w.Bytes() = {0x78, 0x01};
  w.Bits(1, 1);       // final
  w.Bits(2, 2);       // dynamic
  w.Bits(286 - 257, 5);
  w.Bits(1 - 1, 5);
  w.Bits(18 - 4, 4);  // the code-length code's lengths up to symbol 1
  // In the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18 gets one
  // bit (code 0), 1 and 2 two bits (codes 10 and 11).
  const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  for (int s : order) w.Bits(s == 18 ? 1 : (s == 1 || s == 2) ? 2 : 0, 3);
  auto len1 = [&] { w.Code(0b10, 2); };
  auto len2 = [&] { w.Code(0b11, 2); };
  auto zeros = [&](uint32_t k) {
    w.Code(0, 1);
    w.Bits(k - 11, 7);
  };
  // Literal/length lengths: 0 -> 2, 256 -> 2, 285 -> 1; distance 0 -> 1.
  len2();
  zeros(138);
  zeros(117);  // 1 to 255
  len2();      // 256
  zeros(28);   // 257 to 284
  len1();      // 285
  len1();      // distance 0
  // Codes: 285 -> 0, 0 -> 10, 256 -> 11; distance 0 -> 0.
  w.Code(0b10, 2);
  const uint64_t matches = (n - 1) / 258;
  w.ZeroBits(2 * matches);
  for (uint64_t i = 0; i < (n - 1) % 258; ++i) w.Code(0b10, 2);
  w.Code(0b11, 2);
  // Adler-32 of zeros: the low sum stays 1, the high one adds 1 a byte.
  const uint32_t adler = static_cast<uint32_t>(n % 65521) << 16 | 1;
  std::vector<uint8_t>& z = w.Bytes();
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<uint8_t>(adler >> shift));
  return z;
}

// A PNG of width x height transparent black pixels, RGBA at 8 bits.
std::string zeroPicture(uint32_t width, uint32_t height) {
  png::test::VectorSink s;
  auto be32 = [](uint32_t v, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  std::array<uint8_t, 13> ihdr{};
  be32(width, ihdr.data());
  be32(height, ihdr.data() + 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const uint64_t raw = (uint64_t{width} * 4 + 1) * height;
  EXPECT_TRUE(s.Write(png::kSignature));
  EXPECT_EQ(png::WriteChunk(s, png::kIhdr, ihdr), png::Error::kOk);
  EXPECT_EQ(png::WriteChunk(s, png::kIdat, zlibOfZeros(raw)), png::Error::kOk);
  EXPECT_EQ(png::WriteChunk(s, png::kIend, {}), png::Error::kOk);
  return std::string(s.Data().begin(), s.Data().end());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp, std::ios::binary) << bytes;
  fs::rename(tmp, path);
}

// A field of /proc/PID/status in KiB, such as "VmHWM" (the peak resident
// memory) or "VmRSS".
size_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

size_t logLinesWith(const std::string& log, const std::string& what) {
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos;
  return n;
}

class PictureBudgetTest : public KochTest {
 protected:
  PictureBudgetTest()
      : KochTest(KOCH_WITH_OPTIONS_PATH, {"--picture", (fs::path(BUDGET_PICTURE_DIR) / "neve.png").string(),
                                          "--picture-budget", std::to_string(kBudget), "--head-budget",
                                          std::to_string(size_t{16} << 20)}) {}
  void TearDown() override {
    KochTest::TearDown();
    fs::remove(picture_);
  }
  const fs::path picture_ = fs::path(BUDGET_PICTURE_DIR) / "neve.png";
};

// The stream the test builds is a sound picture: a small one decodes.
TEST(ZeroPictureTest, DecodesAsTransparentBlack) {
  const std::string file = zeroPicture(300, 7);
  const png::DecodeResult r = png::Decode(
      std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(r.Ok()) << png::ToString(r.Err());
  const auto& p = std::get<image::Nrgba8Image>(r.Picture());
  EXPECT_EQ(p.Bounds(), (image::Rectangle{0, 0, 300, 7}));
  EXPECT_TRUE(std::ranges::all_of(p.Pix(), [](uint8_t b) { return b == 0; }));
}

TEST_F(PictureBudgetTest, APictureThatCanNeverFitGetsTheErrorReply) {
  // 65536 x 65536 RGBA: 16 GiB of pixels in some 16 MiB of file.
  const std::string huge = zeroPicture(65536, 65536);
  EXPECT_LT(huge.size(), size_t{20} << 20);
  writeFile(picture_, huge);

  const auto r = testing_http::Get(kPort, kGetPluto);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Body, "500 Internal Server Error\n");
  EXPECT_EQ(logLinesWith(koch_->LogWith("can never fit"), "can never fit"), 1u) << koch_->Log();

  // The server goes on, for the other pages and for a picture that fits.
  const auto pippo = testing_http::Get(kPort, kGetPippo);
  ASSERT_TRUE(pippo);
  EXPECT_EQ(pippo->Status, 200);
  writeFile(picture_, zeroPicture(64, 64));
  const auto small = testing_http::Get(kPort, kGetPluto);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Status, 200);
  // A second line, had there been one, was queued before that reply was
  // sent: once a later request's own line is written, it would be too.
  ASSERT_TRUE(testing_http::Get(kPort, "GET /pippo?a;b HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const std::string log = koch_->LogWith("URL query contains semicolon");
  EXPECT_EQ(logLinesWith(log, "koch: /pluto"), 1u) << log;
}

// 2048 x 2048 RGBA holds 16 MiB of pixels; decoding it and encoding it
// again is reckoned at some 115 MiB of the 128: one at a time.
TEST_F(PictureBudgetTest, ConcurrentRequestsStayWithinTheBudget) {
  writeFile(picture_, zeroPicture(2048, 2048));
  const size_t before = statusKiB(koch_->pid(), "VmRSS");

  constexpr int kRequests = 16;
  std::vector<std::optional<testing_http::Reply>> replies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&replies, i] {
      testing_http::Connection c(kPort);
      c.Send(kGetPluto);
      replies[static_cast<size_t>(i)] = c.ReadReply(false, 60000);
    });
  }
  for (auto& t : clients) t.join();
  const size_t peak = statusKiB(koch_->pid(), "VmHWM");

  int served = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    // Under a sanitizer a request can be slow enough for the others to
    // wait past their bound; they get the error reply then.
    if (!testing_serving::kSanitizedMemory) {
      EXPECT_EQ(r->Status, 200);
    }
    EXPECT_TRUE(r->Status == 200 || r->Status == 500) << r->StatusLine;
    served += r->Status == 200;
  }
  EXPECT_GT(served, 0);
  std::printf("peak resident memory %zu KiB, %zu KiB before, budget %zu KiB\n", peak, before,
              kBudget >> 10);
  if (!testing_serving::kSanitizedMemory) {
    EXPECT_LE(peak - before, kBudget >> 10);
  }
}

}  // namespace
