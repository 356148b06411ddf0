#include "http/reply/sniff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

// One row of a pattern table. An input byte b matches pattern byte p under
// mask byte m when (b & m) == p: 0xFF exact, 0xDF ASCII letter in any case,
// 0x00 any byte.
struct Signature {
  std::string_view Pattern;
  // Empty: every byte exact, except that with Fold the letters of Pattern
  // (upper case) match in any case.
  std::string_view Mask;
  std::string_view Type;
  bool SkipSpace = false;  // leading white space bytes are ignored
  bool Fold = false;
  bool Tag = false;  // a tag-terminating byte (space or '>') follows
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

constexpr Signature html(std::string_view tag) {
  return {.Pattern = tag, .Type = kHtml, .SkipSpace = true, .Fold = true, .Tag = true};
}

// Markup, PDF, PostScript and byte-order marks, then images and the
// audio/video table; the first row that matches wins.
constexpr Signature kLeading[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    {.Pattern = "<?xml", .Type = "text/xml; charset=utf-8", .SkipSpace = true},
    {.Pattern = "%PDF-", .Type = "application/pdf"},
    {.Pattern = "%!PS-Adobe-", .Type = "application/postscript"},
    {.Pattern = "\xFE\xFF\x00\x00"sv, .Mask = "\xFF\xFF\x00\x00"sv,
     .Type = "text/plain; charset=utf-16be"},
    {.Pattern = "\xFF\xFE\x00\x00"sv, .Mask = "\xFF\xFF\x00\x00"sv,
     .Type = "text/plain; charset=utf-16le"},
    {.Pattern = "\xEF\xBB\xBF\x00"sv, .Mask = "\xFF\xFF\xFF\x00"sv,
     .Type = "text/plain; charset=utf-8"},

    {.Pattern = "\x00\x00\x01\x00"sv, .Type = "image/x-icon"},
    {.Pattern = "\x00\x00\x02\x00"sv, .Type = "image/x-icon"},  // cursor
    {.Pattern = "BM", .Type = "image/bmp"},
    {.Pattern = "GIF87a", .Type = "image/gif"},
    {.Pattern = "GIF89a", .Type = "image/gif"},
    {.Pattern = "RIFF\x00\x00\x00\x00WEBPVP"sv,
     .Mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, .Type = "image/webp"},
    {.Pattern = "\x89PNG\x0D\x0A\x1A\x0A"sv, .Type = "image/png"},
    {.Pattern = "\xFF\xD8\xFF"sv, .Type = "image/jpeg"},

    {.Pattern = "FORM\x00\x00\x00\x00" "AIFF"sv,
     .Mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, .Type = "audio/aiff"},
    {.Pattern = "ID3", .Type = "audio/mpeg"},
    {.Pattern = "OggS\x00"sv, .Type = "application/ogg"},
    {.Pattern = "MThd\x00\x00\x00\x06"sv, .Type = "audio/midi"},
    {.Pattern = "RIFF\x00\x00\x00\x00" "AVI "sv,
     .Mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, .Type = "video/avi"},
    {.Pattern = "RIFF\x00\x00\x00\x00WAVE"sv,
     .Mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, .Type = "audio/wave"},
};

// Fonts and archives, tried after the audio/video algorithms.
constexpr Signature kTrailing[] = {
    {.Pattern = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     .Mask = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     .Type = "application/vnd.ms-fontobject"},
    {.Pattern = "\x00\x01\x00\x00"sv, .Type = "font/ttf"},
    {.Pattern = "OTTO", .Type = "font/otf"},
    {.Pattern = "ttcf", .Type = "font/collection"},
    {.Pattern = "wOFF", .Type = "font/woff"},
    {.Pattern = "wOF2", .Type = "font/woff2"},

    {.Pattern = "\x1F\x8B\x08"sv, .Type = "application/x-gzip"},
    {.Pattern = "PK\x03\x04"sv, .Type = "application/zip"},
    {.Pattern = "Rar!\x1A\x07\x00"sv, .Type = "application/x-rar-compressed"},
    {.Pattern = "Rar!\x1A\x07\x01\x00"sv, .Type = "application/x-rar-compressed"},
    {.Pattern = "\x00" "asm"sv, .Type = "application/wasm"},
};

using Bytes = std::span<const uint8_t>;

constexpr bool isWhiteSpace(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// isWhiteSpace for every byte, looked up.
constexpr std::array<bool, 256> kSpaceBytes = [] {
  std::array<bool, 256> bytes{};
  for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = isWhiteSpace(static_cast<uint8_t>(b));
  return bytes;
}();

bool isSpace(uint8_t b) { return kSpaceBytes[b]; }

constexpr bool isBinary(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// isBinary for every byte, looked up.
constexpr std::array<bool, 256> kBinaryBytes = [] {
  std::array<bool, 256> bytes{};
  for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = isBinary(static_cast<uint8_t>(b));
  return bytes;
}();

constexpr uint8_t maskAt(const Signature& s, size_t i) {
  if (!s.Mask.empty()) return static_cast<uint8_t>(s.Mask[i]);
  const char p = s.Pattern[i];
  return s.Fold && p >= 'A' && p <= 'Z' ? uint8_t{0xDF} : uint8_t{0xFF};
}

// A row with its mask written out, so that a match compares byte by byte
// without working the mask out.
struct Compiled {
  static constexpr size_t kMax = 36;  // the longest pattern, the EOT font's
  std::array<uint8_t, kMax> Pattern{};
  std::array<uint8_t, kMax> Mask{};
  uint8_t Size = 0;
  bool Tag = false;
  bool SkipSpace = false;
  std::string_view Type;
};

template <size_t N>
constexpr std::array<Compiled, N> compile(const Signature (&table)[N]) {
  std::array<Compiled, N> rows{};
  for (size_t r = 0; r < N; ++r) {
    const Signature& s = table[r];
    Compiled& c = rows[r];
    for (size_t i = 0; i < s.Pattern.size(); ++i) {
      c.Pattern.at(i) = static_cast<uint8_t>(s.Pattern[i]);
      c.Mask.at(i) = maskAt(s, i);
    }
    c.Size = static_cast<uint8_t>(s.Pattern.size());
    c.Tag = s.Tag;
    c.SkipSpace = s.SkipSpace;
    c.Type = s.Type;
  }
  return rows;
}

// Whether s matches data from at on, where at is past the leading white
// space for a row that skips it and 0 for any other.
bool matches(const Compiled& s, Bytes data, size_t at) {
  const size_t need = size_t{s.Size} + (s.Tag ? 1 : 0);
  if (data.size() - at < need) return false;
  const uint8_t* d = data.data() + at;
  if (s.Size >= 8) {
    // Eight bytes at a time, the last word overlapping the one before.
    const auto differs = [&](size_t i) {
      uint64_t b, m, p;
      std::memcpy(&b, d + i, 8);
      std::memcpy(&m, s.Mask.data() + i, 8);
      std::memcpy(&p, s.Pattern.data() + i, 8);
      return (b & m) != p;
    };
    size_t i = 0;
    for (; i + 8 <= s.Size; i += 8) {
      if (differs(i)) return false;
    }
    if (i < s.Size && differs(s.Size - 8u)) return false;
  } else {
    for (size_t i = 0; i < s.Size; ++i) {
      if ((d[i] & s.Mask[i]) != s.Pattern[i]) return false;
    }
  }
  if (s.Tag) {
    const uint8_t t = d[s.Size];
    if (t != ' ' && t != '>') return false;
  }
  return true;
}

// For each value of a first byte, the rows of a table (bit r for row r)
// that it allows: those whose pattern's first byte it matches under the
// first mask byte. skip picks the rows that skip white space (their first
// byte is the first one after it) or the others.
template <size_t N>
constexpr std::array<uint64_t, 256> rowsByFirstByte(const std::array<Compiled, N>& table, bool skip) {
  static_assert(N <= 64);
  std::array<uint64_t, 256> rows{};
  for (size_t r = 0; r < N; ++r) {
    const Compiled& s = table[r];
    if (s.SkipSpace != skip) continue;
    for (size_t b = 0; b < 256; ++b) {
      if ((b & s.Mask[0]) == s.Pattern[0]) rows[b] |= uint64_t{1} << r;
    }
  }
  return rows;
}

// The type of the first row of table that matches, trying only those that
// the first bytes allow, in the table's order; {} for none.
template <size_t N>
std::string_view firstMatch(const std::array<Compiled, N>& table, const std::array<uint64_t, 256>& plain,
                            const std::array<uint64_t, 256>& skipping, Bytes data) {
  if (data.empty()) return {};
  size_t at = 0;
  while (at < data.size() && isSpace(data[at])) ++at;
  uint64_t rows = plain[data[0]];
  if (at < data.size()) rows |= skipping[data[at]];
  for (; rows != 0; rows &= rows - 1) {
    const Compiled& s = table[static_cast<size_t>(std::countr_zero(rows))];
    if (matches(s, data, s.SkipSpace ? at : 0)) return s.Type;
  }
  return {};
}

constexpr auto kLeadingRows = compile(kLeading);
constexpr auto kTrailingRows = compile(kTrailing);
constexpr auto kLeadingPlain = rowsByFirstByte(kLeadingRows, false);
constexpr auto kLeadingSkipping = rowsByFirstByte(kLeadingRows, true);
constexpr auto kTrailingPlain = rowsByFirstByte(kTrailingRows, false);
constexpr auto kTrailingSkipping = rowsByFirstByte(kTrailingRows, true);

uint32_t bigEndian32(Bytes d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 |
         uint32_t{d[at + 3]};
}

bool hasAt(Bytes d, size_t at, std::string_view s) {
  if (at > d.size() || d.size() - at < s.size()) return false;
  return std::equal(s.begin(), s.end(), d.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// An ISO base media file: a first box
//   size (u32 big-endian, a multiple of 4, within the data) "ftyp"
//   major-brand(4) minor-version(4) compatible-brand(4)*
// whose major brand or one of whose compatible brands starts with "mp4".
bool isMp4(Bytes d) {
  if (d.size() < 12) return false;
  const uint32_t box = bigEndian32(d, 0);
  if (d.size() < box || box % 4 != 0) return false;
  if (!hasAt(d, 4, "ftyp")) return false;
  if (hasAt(d, 8, "mp4")) return true;
  for (size_t at = 16; at < box; at += 4) {
    if (hasAt(d, at, "mp4")) return true;
  }
  return false;
}

// An EBML header (1A 45 DF A3) whose DocType element (ID 42 82, then a
// variable-length size) holds "webm", maybe after zero padding, within the
// first 38 bytes.
bool isWebm(Bytes d) {
  if (!hasAt(d, 0, "\x1A\x45\xDF\xA3")) return false;
  const size_t n = d.size();
  for (size_t at = 4; at < n && at < 38; ++at) {
    if (!hasAt(d, at, "\x42\x82")) continue;
    size_t i = at + 2;
    if (i >= n) return false;
    // The size's byte count is one more than the leading zero bits of its
    // first byte, at most 8.
    size_t width = 1;
    for (uint8_t mask = 0x80; width < 8 && (d[i] & mask) == 0; mask >>= 1) ++width;
    i += width;
    if (i >= n - 4) return false;
    while (i < n && d[i] == 0) ++i;
    if (hasAt(d, i, "webm")) return true;
  }
  return false;
}

// An MPEG audio frame header:
//   FF, then 111..... (sync), layer bits (xxxxx LL x) not 00,
//   bitrate index (BBBB....) not 15, sample-rate index (....SS..) not 3.
bool mp3HeaderAt(Bytes d, size_t at) {
  if (at > d.size() || d.size() - at < 4) return false;
  if (d[at] != 0xFF || (d[at + 1] & 0xE0) != 0xE0) return false;
  if (((d[at + 1] & 0x06) >> 1) == 0) return false;
  if (((d[at + 2] & 0xF0) >> 4) == 15) return false;
  if (((d[at + 2] & 0x0C) >> 2) == 3) return false;
  return true;
}

// Two frame headers in a row: the first one's size, from its bitrate and
// sample rate, leads exactly to the second.
bool isMp3WithoutId3(Bytes d) {
  static constexpr uint32_t kMp3Rates[] = {0,      32000,  40000,  48000,  56000,
                                           64000,  80000,  96000,  112000, 128000,
                                           160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMp25Rates[] = {0,     8000,  16000,  24000,  32000,
                                            40000, 48000, 56000,  64000,  80000,
                                            96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};

  if (!mp3HeaderAt(d, 0)) return false;
  const unsigned version = (d[1] & 0x18u) >> 3;
  const unsigned rate_index = (d[2] & 0xF0u) >> 4;
  const uint32_t bitrate = (version & 1) != 0 ? kMp25Rates[rate_index] : kMp3Rates[rate_index];
  const uint32_t sample_rate = kSampleRates[(d[2] & 0x0Cu) >> 2];
  const uint32_t pad = (d[2] & 0x02u) >> 1;
  const uint32_t scale = version == 1 ? 72 : 144;
  const uint64_t size = uint64_t{bitrate} * scale / sample_rate + pad;
  if (size < 4 || size > d.size()) return false;
  return mp3HeaderAt(d, static_cast<size_t>(size));
}

}  // namespace

std::string_view DetectContentType(std::span<const uint8_t> data) {
  const Bytes head = data.first(std::min(data.size(), kSniffLen));

  if (std::string_view t = firstMatch(kLeadingRows, kLeadingPlain, kLeadingSkipping, head); !t.empty()) return t;
  if (isMp4(head)) return "video/mp4";
  if (isWebm(head)) return "video/webm";
  if (isMp3WithoutId3(head)) return "audio/mpeg";
  if (std::string_view t = firstMatch(kTrailingRows, kTrailingPlain, kTrailingSkipping, head); !t.empty()) return t;

  // The first binary byte decides; text needs them all looked at.
  return std::any_of(head.begin(), head.end(), [](uint8_t b) { return kBinaryBytes[b]; }) ? kBinary : kText;
}

std::string_view DetectContentType(std::string_view data) {
  return DetectContentType(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace http
