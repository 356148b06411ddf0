/*
 * Pins DetectContentType to exact answers. A table of named inputs gives the wanted type for
 * signatures and their near misses, a second test moves bytes across the edge of the 512-byte
 * window, a third cuts minimal inputs at every shorter length, and the last calls the overload
 * that takes bytes. The mp3 helpers build two frame headers at a chosen distance for the table and
 * the prefix test.
 */
#include "http/reply/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The answer for a near miss depends on its bytes: when no signature matches, a binary control
// byte gives this type and its absence gives kText. The cut PNG signature holds 0x1A and expects
// kBinary, while "GIF88a" expects kText.
constexpr std::string_view kBinary = "application/octet-stream";

std::string zeros(size_t n) { return std::string(n, '\0'); }

// A frame header with version bits 11, layer bits 01, bit-rate index 9,
// sample-rate index 0 (44.1 kHz) and no padding. The sniffing rules take
// the rate from the second table when the low version bit is set (80,000)
// and the scale 144 unless the version is 1: 80000 * 144 / 44100 = 261.
constexpr std::string_view kMp3Frame = "\xFF\xFB\x90\x00"sv;
constexpr size_t kMp3FrameSize = 261;

// The second header starts at offset gap, after padding with 0x55. With the default that is where
// the first frame ends, and the result is 261 + 4 = 265 bytes. A gap below 4 would cut the first
// header.
std::string mp3TwoFrames(size_t gap = kMp3FrameSize) {
  std::string s(kMp3Frame);
  s.resize(gap, '\x55');
  s += kMp3Frame;
  return s;
}

// The two frames with byte i of the first header replaced.
std::string mp3Changed(size_t i, char b) {
  // The second header stays at offset 261, so a refusal comes from the replaced byte alone. The
  // headers end in NUL, hence the refused rows expect kBinary and not kText.
  std::string s = mp3TwoFrames();
  s[i] = b;
  return s;
}

TEST(DetectContentType, Table) {
  // In the mp4 rows the first four bytes are the big-endian box size. The compatible-brand row has
  // 0x18 = 24, so "mp41" at bytes 20 to 23 lies inside the box; the row with the brand past the
  // box has 0x10 = 16, so "mp41" at byte 16 does not count.
  static const struct {
    std::string_view Name;
    // Data that must keep a NUL needs the constructor with a length: from a bare literal the
    // string stops at the first NUL, so "OTTO\x00" is four bytes here. Literals such as "\x00"
    // "AIFF" are split because the hex escape would otherwise take in the 'A'.
    std::string Data;
    std::string_view Want;
  } kCases[] = {
      {"empty", "", kText},
      {"plain text", "Hello, world.\n", kText},
      {"text with tab cr ff esc", "a\tb\r\nc\x0C\x1B[0m", kText},

      // Markup: each tag, then a tag-terminating byte.
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"doctype lower", "<!doctype html>", kHtml},
      {"doctype space", "<!DOCTYPE HTML PUBLIC", kHtml},
      {"html", "<HTML>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script>", kHtml},
      {"iframe", "<IfRaMe ", kHtml},
      {"h1", "<h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"comment then >", "<!-->", kHtml},
      {"leading white space", "\n      <!doctype html>", kHtml},
      {"every white space byte", "\t\n\x0C\r <html>", kHtml},
      {"vertical tab is not white space", "\x0B<html>", kBinary},
      {"no terminating byte", "<html", kText},
      {"slash does not terminate", "<br/>", kText},
      {"longer tag name", "<bold>", kText},
      {"tab does not terminate", "<p\t", kText},
      {"two spaces in doctype", "<!DOCTYPE  HTML>", kText},
      {"digit is exact", "<h2>", kText},

      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "  <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML ", kText},
      {"pdf", "%PDF-1.4\n", "application/pdf"},
      {"pdf after white space", " %PDF-1.4", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

      {"utf-16be bom", std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-16be"},
      {"utf-16le bom", std::string("\xFF\xFEh\x00", 4), "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16be bom alone", "\xFE\xFF", kText},
      {"utf-8 bom alone", "\xEF\xBB\xBF", kText},

      {"icon", std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"cursor", std::string("\x00\x00\x02\x00\x01\x00", 6), "image/x-icon"},
      {"bmp", "BM\x36\x00", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01", "image/gif"},
      {"gif88a", "GIF88a", kText},
      {"webp", std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"png", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16), "image/png"},
      {"png signature cut", "\x89PNG\r\n\x1A", kBinary},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},

      {"aiff", std::string("FORM\x00\x00\x10\x00" "AIFF", 12), "audio/aiff"},
      {"mp3 id3", "ID3\x04", "audio/mpeg"},
      {"ogg", std::string("OggS\x00\x02", 6), "application/ogg"},
      {"ogg needs the zero", "OggS\x01", kBinary},
      {"midi", std::string("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
      {"avi", std::string("RIFF\x10\x00\x00\x00" "AVI LIST", 16), "video/avi"},
      {"wave", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"riff of another kind", std::string("RIFF\x10\x00\x00\x00" "CDXA", 12), kBinary},

      {"mp4 major brand",
       std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isomavc1", 24), "video/mp4"},
      {"mp4 compatible brand",
       std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "iso2mp41", 24), "video/mp4"},
      {"mp4 brand past the box",
       std::string("\x00\x00\x00\x10" "ftypisom\x00\x00\x02\x00" "mp41", 20), kBinary},
      {"mp4 box longer than data",
       std::string("\x00\x00\x00\x20" "ftypmp42\x00\x00\x00\x00", 16), kBinary},
      {"mp4 box not a multiple of 4",
       std::string("\x00\x00\x00\x11" "ftypmp42\x00\x00\x00\x00\x00\x00\x00\x00\x00", 17),
       kBinary},

      {"webm",
       std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87", 18),
       "video/webm"},
      {"webm padded",
       std::string("\x1A\x45\xDF\xA3\x42\x82\x86\x00\x00webm\x00\x00", 15), "video/webm"},
      {"matroska", std::string("\x1A\x45\xDF\xA3\x42\x82\x88matroska", 15), kBinary},
      {"webm too close to the end", std::string("\x1A\x45\xDF\xA3\x42\x82\x84web", 10),
       kBinary},

      {"mp3 without id3", mp3TwoFrames(), "audio/mpeg"},
      {"mp3 second frame cut", mp3TwoFrames().substr(0, kMp3FrameSize + 3), kBinary},
      {"mp3 second frame one byte late", mp3TwoFrames(kMp3FrameSize + 1), kBinary},
      {"mp3 bit-rate index 15", mp3Changed(2, '\xF0'), kBinary},
      {"mp3 sample-rate index 3", mp3Changed(2, '\x9C'), kBinary},
      {"mp3 layer 0", mp3Changed(1, '\xF9'), kBinary},
      {"mp3 no sync", mp3Changed(1, '\xDB'), kBinary},

      {"embedded opentype", zeros(34) + "LP\x01", "application/vnd.ms-fontobject"},
      {"eot one byte short", zeros(33) + "LP", kBinary},
      {"truetype", std::string("\x00\x01\x00\x00\x00\x10", 6), "font/ttf"},
      {"opentype", "OTTO\x00", "font/otf"},
      {"collection", "ttcf\x00", "font/collection"},
      {"woff", "wOFF\x00", "font/woff"},
      {"woff2", "wOF2\x00", "font/woff2"},

      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"gzip other method", "\x1F\x8B\x07\x00", kBinary},
      {"zip", "PK\x03\x04\x14", "application/zip"},
      {"rar 4", std::string("Rar!\x1A\x07\x00\xCF", 8), "application/x-rar-compressed"},
      {"rar 5", std::string("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {"wasm", std::string("\x00" "asm\x01\x00\x00\x00", 8), "application/wasm"},

      {"binary control byte", "abc\x01", kBinary},
      {"nul byte", std::string("ab\x00", 3), kBinary},
      {"byte 1f", "ab\x1F", kBinary},
      {"byte 7f is not binary", "ab\x7F", kText},
      {"high bytes are text", "caff\xC3\xA8", kText},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message; EXPECT_EQ does not stop the loop, so one run reports
    // every failing row.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DetectContentType(c.Data), c.Want);
  }
}

TEST(DetectContentType, LooksAtNoMoreThan512Bytes) {
  std::string s(kSniffLen, 'a');
  // The control byte lands at index 512, the first outside the window; the next check puts it at
  // 511, the last inside.
  EXPECT_EQ(DetectContentType(s + '\x01'), kText);
  s[kSniffLen - 1] = '\x01';
  EXPECT_EQ(DetectContentType(s), kBinary);

  // White space fills the window: the tag after it is not seen.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen - 5, ' ') + "<html>"), kText);
  // 506 spaces and the six bytes of "<html>" make exactly 512, so the terminating '>' is the last
  // byte seen. With 507 spaces it falls outside and the tag is incomplete.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen - 6, ' ') + "<html>"), kHtml);

  // A box that ends beyond the window does not count.
  std::string mp4("\x00\x00\x02\x04" "ftypmp42", 12);
  // The size bytes 0x0204 say 516, a multiple of 4, and the input is made just that long. The box
  // is therefore whole in the data, and only the window can rule it out.
  mp4.resize(kSniffLen + 4, 'x');
  EXPECT_EQ(DetectContentType(mp4), kBinary);
}

// Each input is the shortest that matches; every shorter prefix must not
// match, and nothing reads past the input (the sanitizer build watches).
TEST(DetectContentType, PrefixesStayInBounds) {
  static const struct {
    std::string_view Name;
    // Must be minimal, since a spare byte at the end would let the longest prefix match and fail
    // the test. The mp4 row declares a box of 24 bytes and is 24 long, so 23 bytes already cut the
    // box.
    std::string Full;
  } kCases[] = {
      {"doctype", "\r\n<!DOCTYPE HTML>"},
      {"png", std::string("\x89PNG\r\n\x1A\n", 8)},
      {"webp", std::string("RIFF\x24\x00\x00\x00WEBPVP", 14)},
      {"mp4", std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "iso2mp41", 24)},
      // "webm" must end before the last byte.
      {"webm", std::string("\x1A\x45\xDF\xA3\x42\x82\x84webm\x42", 12)},
      {"mp3", mp3TwoFrames()},
      {"eot", zeros(34) + "LP"},
      {"rar 5", std::string("Rar!\x1A\x07\x01\x00", 8)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Taken from the detector and not written out: the test asserts that the answer changes with
    // the last byte, not which answer it is.
    const std::string_view full_type = DetectContentType(c.Full);
    for (size_t n = 0; n < c.Full.size(); ++n) {
      SCOPED_TRACE(n);
      // Copied so that the sanitizer sees the end of the prefix.
      const std::string prefix = c.Full.substr(0, n);
      EXPECT_NE(DetectContentType(prefix), full_type);
    }
  }
}

// The other tests pass strings and so use the string_view overload; this one reaches the span
// overload directly.
TEST(DetectContentType, TakesBytes) {
  const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_EQ(DetectContentType(std::span<const uint8_t>(png)), "image/png");
}

}  // namespace
}  // namespace http
