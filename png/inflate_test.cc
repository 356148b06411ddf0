#include "png/inflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace png {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes deflate's bit stream: fields from the low bit of each byte up,
// Huffman codes from their top bit.
class BitWriter {
 public:
  BitWriter& Bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) put((v >> i) & 1);
    return *this;
  }
  BitWriter& Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) put((code >> i) & 1);
    return *this;
  }
  // The fixed codes of a literal/length and of a distance symbol.
  BitWriter& FixedLit(int s) {
    if (s < 144) return Code(0x30 + static_cast<uint32_t>(s), 8);
    if (s < 256) return Code(0x190 + static_cast<uint32_t>(s - 144), 9);
    if (s < 280) return Code(static_cast<uint32_t>(s - 256), 7);
    return Code(0xC0 + static_cast<uint32_t>(s - 280), 8);
  }
  BitWriter& FixedDist(int s) { return Code(static_cast<uint32_t>(s), 5); }
  // Pads to a byte and appends raw bytes.
  BitWriter& Raw(const Bytes& b) {
    while (n_ != 0) put(0);
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes Done() const { return out_; }

 private:
  void put(uint32_t bit) {
    if (n_ == 0) out_.push_back(0);
    out_.back() = static_cast<uint8_t>(out_.back() | bit << n_);
    n_ = (n_ + 1) & 7;
  }
  Bytes out_;
  int n_ = 0;
};

// The canonical codes of the given lengths.
std::vector<uint32_t> canonical(const std::vector<int>& lens) {
  std::vector<uint32_t> codes(lens.size());
  uint32_t code = 0;
  for (int l = 1; l <= 15; ++l, code <<= 1) {
    for (size_t s = 0; s < lens.size(); ++s) {
      if (lens[s] == l) codes[s] = code++;
    }
  }
  return codes;
}

// A code length item: the code-length symbol and the value of its extra bits.
struct Item {
  int Sym;
  uint32_t Extra = 0;
};

// A dynamic block header for `hlit` and `hdist` codes whose lengths are
// `lens` (hlit + hdist of them), written one item per length unless
// `items` says otherwise. The code-length code gives symbols 0 to 12 four
// bits and 13 to 18 five. Returns the writer and the two codes.
struct Dynamic {
  std::vector<int> LitLens, DistLens;
  std::vector<uint32_t> Lit, Dist;
};
Dynamic dynamicHeader(BitWriter& w, bool final, int hlit, int hdist, const std::vector<int>& lens,
                      std::vector<Item> items = {}) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<int> clLens(19);
  for (int s = 0; s < 19; ++s) clLens[static_cast<size_t>(s)] = s <= 12 ? 4 : 5;
  const std::vector<uint32_t> cl = canonical(clLens);
  w.Bits(final, 1).Bits(2, 2);
  w.Bits(static_cast<uint32_t>(hlit - 257), 5).Bits(static_cast<uint32_t>(hdist - 1), 5).Bits(15, 4);
  for (int s : kOrder) w.Bits(static_cast<uint32_t>(clLens[static_cast<size_t>(s)]), 3);
  if (items.empty()) {
    for (int l : lens) items.push_back({l});
  }
  for (const Item& it : items) {
    const auto s = static_cast<size_t>(it.Sym);
    w.Code(cl[s], clLens[s]);
    if (it.Sym == 16) w.Bits(it.Extra, 2);
    if (it.Sym == 17) w.Bits(it.Extra, 3);
    if (it.Sym == 18) w.Bits(it.Extra, 7);
  }
  Dynamic d;
  const auto split = lens.begin() + std::min<ptrdiff_t>(hlit, static_cast<ptrdiff_t>(lens.size()));
  d.LitLens.assign(lens.begin(), split);
  d.DistLens.assign(split, lens.end());
  d.LitLens.resize(288);
  d.DistLens.resize(32);
  d.Lit = canonical(d.LitLens);
  d.Dist = canonical(d.DistLens);
  return d;
}
void lit(BitWriter& w, const Dynamic& d, int s) {
  w.Code(d.Lit[static_cast<size_t>(s)], d.LitLens[static_cast<size_t>(s)]);
}
void dist(BitWriter& w, const Dynamic& d, int s) {
  w.Code(d.Dist[static_cast<size_t>(s)], d.DistLens[static_cast<size_t>(s)]);
}

// Code lengths for 258 literal/length codes: 'a', 'b', end of block and
// length 3 (symbol 257) two bits each; then `dist` for the distance codes.
std::vector<int> abLengths(std::vector<int> dist) {
  std::vector<int> lens(258);
  lens['a'] = lens['b'] = lens[256] = lens[257] = 2;
  lens.insert(lens.end(), dist.begin(), dist.end());
  return lens;
}

Bytes zlibAround(const Bytes& deflate, const Bytes& data) {
  const uint32_t a = libdeflate_adler32(1, data.data(), data.size());
  Bytes out(deflate.size() + 2);
  out[0] = 0x78;
  out[1] = 0x01;
  std::copy(deflate.begin(), deflate.end(), out.begin() + 2);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
  return out;
}

const Bytes kAbbbb = {'a', 'b', 'b', 'b', 'b'};

struct Case {
  std::string Name;
  Bytes Stream;   // the deflate data, wrapped in a zlib header and Adler-32 of Want
  Bytes Want;     // the data the stream stands for, and the room given
  Error Err;
};

// a, b, then a match of 3 from 1 back: "abbbb", in a dynamic block with
// the given distance lengths and distance symbol.
Bytes abbbbWithDistance(int hdist, std::vector<int> distLens, int distSym) {
  BitWriter w;
  const Dynamic d = dynamicHeader(w, true, 258, hdist, abLengths(std::move(distLens)));
  lit(w, d, 'a');
  lit(w, d, 'b');
  lit(w, d, 257);
  dist(w, d, distSym);
  lit(w, d, 256);
  return w.Done();
}

std::vector<Case> cases() {
  std::vector<Case> c;
  auto fixed = [](const std::function<void(BitWriter&)>& body) {
    BitWriter w;
    w.Bits(1, 1).Bits(1, 2);
    body(w);
    return w.Done();
  };
  // Sound streams of each block type.
  c.push_back({"stored", BitWriter().Bits(1, 1).Bits(0, 2).Raw({3, 0, 0xFC, 0xFF, 'a', 'b', 'c'}).Done(),
               {'a', 'b', 'c'}, Error::kOk});
  c.push_back({"fixed", fixed([](BitWriter& w) {
                 w.FixedLit('a').FixedLit(257).FixedDist(0).FixedLit(256);
               }),
               {'a', 'a', 'a', 'a'}, Error::kOk});
  c.push_back({"dynamic, one distance code of one bit", abbbbWithDistance(1, {1}, 0), kAbbbb,
               Error::kOk});
  // 32 distance lengths, codes for distances 0 and 30 alone.
  const std::vector<int> zeroAndThirty = [] {
    std::vector<int> l(32);
    l[0] = l[30] = 1;
    return l;
  }();
  c.push_back({"dynamic, 32 distance codes declared, 0 used",
               abbbbWithDistance(32, zeroAndThirty, 0), kAbbbb, Error::kOk});
  {
    // The zeros for literal/length 258 and distances 0 and 1 in one repeat.
    std::vector<Item> items = {{18, 97 - 11}, {2}, {2}, {18, 138 - 11}, {18, 19 - 11}, {2}, {2},
                               {17, 0}, {1}};
    std::vector<int> lens = abLengths({0, 0, 1});
    lens.insert(lens.begin() + 258, 0);
    BitWriter w;
    const Dynamic d = dynamicHeader(w, true, 259, 3, lens, items);
    for (int s : {int{'a'}, int{'b'}, int{'a'}, 257}) lit(w, d, s);
    dist(w, d, 2);
    lit(w, d, 256);
    c.push_back({"dynamic, a repeat from the literal into the distance lengths", w.Done(),
                 {'a', 'b', 'a', 'a', 'b', 'a'}, Error::kOk});
  }

  // Symbols that have codes but no meaning.
  for (int s : {286, 287}) {
    c.push_back({"fixed literal/length " + std::to_string(s), fixed([s](BitWriter& w) {
                   w.FixedLit('a').FixedLit(s).FixedDist(0).FixedLit(256);
                 }),
                 {'a', 'a', 'a', 'a'}, Error::kBadZlib});
  }
  for (int s : {30, 31}) {
    c.push_back({"fixed distance " + std::to_string(s), fixed([s](BitWriter& w) {
                   w.FixedLit('a').FixedLit(257).FixedDist(s).FixedLit(256);
                 }),
                 {'a', 'a', 'a', 'a'}, Error::kBadZlib});
  }
  c.push_back({"dynamic distance 30", abbbbWithDistance(32, zeroAndThirty, 30), kAbbbb,
               Error::kBadZlib});

  // Headers declaring more literal/length codes than there are.
  for (int hlit : {287, 288}) {
    std::vector<int> lens = abLengths({1});
    lens.insert(lens.begin() + 258, static_cast<size_t>(hlit - 258), 0);
    BitWriter w;
    const Dynamic d = dynamicHeader(w, true, hlit, 1, lens);
    for (int s : {int{'a'}, int{'b'}, 257}) lit(w, d, s);
    dist(w, d, 0);
    lit(w, d, 256);
    c.push_back({"dynamic header of " + std::to_string(hlit) + " literal/length codes", w.Done(),
                 kAbbbb, Error::kBadZlib});
  }

  // Code length repeats: the sound sequence, then repeats that run past
  // the 259 lengths declared, and one with nothing to repeat.
  const std::vector<Item> head = {{18, 97 - 11}, {2}, {2}, {18, 138 - 11}, {18, 19 - 11}, {2}, {2}};
  auto withTail = [&](const std::string& name, std::vector<Item> tail, Error want) {
    std::vector<Item> items = head;
    items.insert(items.end(), tail.begin(), tail.end());
    BitWriter w;
    const Dynamic d = dynamicHeader(w, true, 258, 1, abLengths({1}), items);
    for (int s : {int{'a'}, int{'b'}, 257}) lit(w, d, s);
    dist(w, d, 0);
    lit(w, d, 256);
    c.push_back({name, w.Done(), kAbbbb, want});
  };
  withTail("code lengths given one by one", {{1}}, Error::kOk);
  withTail("repeat 16 past the count", {{16, 0}}, Error::kBadZlib);
  withTail("repeat 17 past the count", {{17, 0}}, Error::kBadZlib);
  withTail("repeat 18 past the count", {{18, 0}}, Error::kBadZlib);
  {
    BitWriter w;
    std::vector<Item> items = {{16, 0}};
    items.insert(items.end(), head.begin(), head.end());
    dynamicHeader(w, true, 258, 1, abLengths({1}), items);
    c.push_back({"repeat 16 first", w.Done(), kAbbbb, Error::kBadZlib});
  }

  // Codes that are no prefix code, or lack the end of block.
  {
    std::vector<int> lens = abLengths({1});
    lens['c'] = 2;  // five codes of two bits
    BitWriter w;
    dynamicHeader(w, true, 258, 1, lens);
    c.push_back({"over-subscribed literal/length code", w.Done(), kAbbbb, Error::kBadZlib});
  }
  {
    std::vector<int> lens = abLengths({1});
    lens['b'] = 0;  // three codes of two bits
    BitWriter w;
    const Dynamic d = dynamicHeader(w, true, 258, 1, lens);
    for (int s : {int{'a'}, 257}) lit(w, d, s);
    dist(w, d, 0);
    lit(w, d, 256);
    c.push_back({"incomplete literal/length code", w.Done(), {'a', 'a', 'a', 'a'},
                 Error::kBadZlib});
  }
  {
    std::vector<int> lens = abLengths({2, 2, 2});
    BitWriter w;
    dynamicHeader(w, true, 258, 3, lens);
    c.push_back({"incomplete distance code", w.Done(), kAbbbb, Error::kBadZlib});
  }
  // The same for distance codes, in streams whose data follows in full.
  c.push_back({"incomplete distance code, used", abbbbWithDistance(3, {2, 2, 2}, 0), kAbbbb,
               Error::kBadZlib});
  c.push_back({"over-subscribed distance code, used", abbbbWithDistance(3, {1, 1, 1}, 0), kAbbbb,
               Error::kBadZlib});
  {
    std::vector<int> lens = abLengths({1});
    lens[256] = 0;
    lens['c'] = 2;
    BitWriter w;
    dynamicHeader(w, true, 258, 1, lens);
    c.push_back({"no end-of-block code", w.Done(), kAbbbb, Error::kBadZlib});
  }

  // Other damage.
  c.push_back({"block type 3", BitWriter().Bits(1, 1).Bits(3, 2).Raw({0, 0, 0, 0}).Done(), {},
               Error::kBadZlib});
  c.push_back({"stored length not complemented",
               BitWriter().Bits(1, 1).Bits(0, 2).Raw({3, 0, 0xFC, 0xFE, 'a', 'b', 'c'}).Done(),
               {'a', 'b', 'c'}, Error::kBadZlib});
  c.push_back({"stored block cut short",
               BitWriter().Bits(1, 1).Bits(0, 2).Raw({3, 0, 0xFC, 0xFF, 'a', 'b'}).Done(),
               {'a', 'b', 'c'}, Error::kBadZlib});
  c.push_back({"distance before the start", fixed([](BitWriter& w) {
                 w.FixedLit('a').FixedLit(257).FixedDist(1).FixedLit(256);
               }),
               {'a', 'a', 'a', 'a'}, Error::kBadZlib});
  c.push_back({"no final block", BitWriter().Bits(0, 1).Bits(1, 2).FixedLit(256).Done(), {},
               Error::kBadZlib});

  // The room against the data.
  c.push_back({"two blocks", [] {
                 BitWriter w;
                 w.Bits(0, 1).Bits(1, 2).FixedLit('a').FixedLit(256);
                 w.Bits(1, 1).Bits(0, 2).Raw({1, 0, 0xFE, 0xFF, 'b'});
                 return w.Done();
               }(),
               {'a', 'b'}, Error::kOk});
  return c;
}

TEST(InflateTest, HandMadeStreams) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.Name);
    const Bytes z = zlibAround(c.Stream, c.Want);
    Bytes out(c.Want.size(), 0xEE);
    EXPECT_EQ(Inflate(z, out), c.Err) << ToString(Inflate(z, out));
    if (c.Err == Error::kOk) {
      EXPECT_EQ(out, c.Want);
    }
  }
}

// What this guards: the reason the decoder has an inflater of its own
// (see inflate.h), that libdeflate's decompressor takes streams the format
// forbids, which ours refuses (HandMadeStreams). Which of the hand-made
// streams above it takes differs between its versions: 1.14 (Debian 12)
// decodes the dynamic headers of 287 and 288 literal/length codes and the
// repeats past the count to the data they stand for; 1.23 (Debian 13) takes
// the headers alone. Every version refuses the other streams, distance
// codes 30 and 31 and the incomplete and over-subscribed codes among them.
// A libdeflate that took none would leave the own inflater without its
// reason, and one that took a stream outside these would be laxer than any
// seen: either fails here, to be looked at.
TEST(InflateTest, LibdeflateAcceptsStreamsTheFormatForbids) {
  SCOPED_TRACE("libdeflate " LIBDEFLATE_VERSION_STRING);
  std::set<std::string> accepted;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ASSERT_NE(d, nullptr);
  for (const Case& c : cases()) {
    if (c.Err != Error::kBadZlib) continue;
    const Bytes z = zlibAround(c.Stream, c.Want);
    Bytes out(c.Want.size(), 0xEE);
    size_t n = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &n);
    if (r == LIBDEFLATE_SUCCESS && n == c.Want.size() && out == c.Want) accepted.insert(c.Name);
  }
  libdeflate_free_decompressor(d);
  const std::set<std::string> seen = {
      "dynamic header of 287 literal/length codes",
      "dynamic header of 288 literal/length codes",
      "repeat 17 past the count",
      "repeat 18 past the count",
  };
  EXPECT_FALSE(accepted.empty()) << "libdeflate takes none of the streams the format forbids";
  for (const std::string& name : accepted) EXPECT_TRUE(seen.count(name)) << "libdeflate now takes: " << name;
}

// The zlib wrapper and the count of the data against the room.
TEST(InflateTest, WrapperAndRoom) {
  const Bytes data = {'a', 'a', 'a', 'a'};
  const Bytes deflate = BitWriter().Bits(1, 1).Bits(1, 2).FixedLit('a').FixedLit(257).FixedDist(0)
                            .FixedLit(256).Done();
  const Bytes good = zlibAround(deflate, data);
  auto with = [&](size_t at, uint8_t v) {
    Bytes z = good;
    z[at] = v;
    return z;
  };
  // A header of cmf and the top three bits of flg, with the check bits set.
  auto header = [&](uint8_t cmf, uint8_t flgTop) {
    Bytes z = good;
    z[0] = cmf;
    z[1] = static_cast<uint8_t>(flgTop | (31 - (cmf * 256 + flgTop) % 31) % 31);
    return z;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  static const struct {
    const char* Name;
    size_t Room;
  } kRoom[] = {{"exact", 4}, {"one less", 3}, {"one more", 5}};
  const Error kRoomWant[] = {Error::kOk, Error::kTooMuchData, Error::kTooLittleData};
  for (size_t i = 0; i < std::size(kRoom); ++i) {
    SCOPED_TRACE(kRoom[i].Name);
    Bytes out(kRoom[i].Room);
    EXPECT_EQ(Inflate(good, out), kRoomWant[i]);
  }
  const struct {
    const char* Name;
    Bytes Stream;
    Error Want;
  } kCases[] = {
      {"the header rebuilt", header(0x78, 0), Error::kOk},
      {"window of 256 bytes", header(0x08, 0xC0), Error::kOk},
      {"method 7", header(0x77, 0), Error::kBadZlib},
      {"window of 64 KiB", header(0x88, 0), Error::kBadZlib},
      {"check bits wrong", with(1, 0x02), Error::kBadZlib},
      {"preset dictionary", header(0x78, 0x20), Error::kBadZlib},
      {"Adler-32 wrong", with(good.size() - 1, static_cast<uint8_t>(good.back() ^ 1)),
       Error::kBadZlib},
      {"Adler-32 cut", Bytes(good.begin(), good.end() - 1), Error::kBadZlib},
      {"header only", Bytes(good.begin(), good.begin() + 2), Error::kBadZlib},
      {"empty", {}, Error::kBadZlib},
      {"a byte after the stream", trailing, Error::kTooMuchData},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Bytes out(4);
    EXPECT_EQ(Inflate(c.Stream, out), c.Want);
  }
}

// A stream cut anywhere is damaged, whatever the bits left look like.
TEST(InflateTest, EveryCutIsDamage) {
  Bytes data;
  for (uint32_t x = 7; data.size() < 3000; x = x * 1103515245u + 12345u) {
    data.push_back(static_cast<uint8_t>("koch curve"[x >> 28 & 7]));
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  Bytes z(libdeflate_zlib_compress_bound(c, data.size()));
  z.resize(libdeflate_zlib_compress(c, data.data(), data.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  Bytes out(data.size());
  ASSERT_EQ(Inflate(z, out), Error::kOk);
  for (size_t n = 0; n < z.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Inflate(std::span(z).first(n), out), Error::kBadZlib);
  }
}

// The same rules in the middle of a long stream, where the input and the
// room left are far from their ends: 300 literals, then a match of 3 from
// the given distance code and extra bits or a symbol alone, then 300
// literals more, in one fixed block.
TEST(InflateTest, RulesFarFromTheEnds) {
  constexpr int kRun = 300;
  const struct {
    const char* Name;
    int Lit;        // a literal/length symbol: 257 for a match of 3
    int DistCode;   // with 257
    uint32_t Extra; // the distance's extra bits
    int ExtraBits;
    Error Want;
  } kCases[] = {
      {"a match from the first byte", 257, 16, 43, 7, Error::kOk},  // 257 + 43 = 300
      {"a match from one byte before the first", 257, 16, 44, 7, Error::kBadZlib},
      {"a match of distance code 30", 257, 30, 0, 0, Error::kBadZlib},
      {"a match of distance code 31", 257, 31, 0, 0, Error::kBadZlib},
      {"literal/length 286", 286, 0, 0, 0, Error::kBadZlib},
      {"literal/length 287", 287, 0, 0, 0, Error::kBadZlib},
  };
  Bytes data;
  for (int i = 0; i < kRun; ++i) data.push_back(static_cast<uint8_t>('a' + i % 7));
  Bytes want = data;
  want.insert(want.end(), data.begin(), data.begin() + 3);
  want.insert(want.end(), data.begin(), data.end());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    BitWriter w;
    w.Bits(1, 1).Bits(1, 2);
    for (uint8_t b : data) w.FixedLit(b);
    w.FixedLit(c.Lit);
    if (c.Lit == 257) w.FixedDist(c.DistCode).Bits(c.Extra, c.ExtraBits);
    for (uint8_t b : data) w.FixedLit(b);
    w.FixedLit(256);
    const Bytes z = zlibAround(w.Done(), want);
    Bytes out(want.size());
    EXPECT_EQ(Inflate(z, out), c.Want);
    if (c.Want == Error::kOk) {
      EXPECT_EQ(out, want);
    }
  }
}

// Long matches of every short distance, near and away from the end of the
// room, against the same data compressed by libdeflate at each level.
TEST(InflateTest, AgreesWithACompressorOnRepetitiveData) {
  Bytes data;
  for (size_t period = 1; period <= 40; ++period) {
    for (size_t i = 0; i < 700; ++i) data.push_back(static_cast<uint8_t>((i % period) * 37 + period));
  }
  for (uint32_t x = 1; data.size() < 200000; x = x * 1103515245u + 12345u) {
    data.push_back(static_cast<uint8_t>(x >> 24 & 0x0F));
  }
  for (int level = 0; level <= 12; ++level) {
    SCOPED_TRACE(level);
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes z(libdeflate_zlib_compress_bound(c, data.size()));
    z.resize(libdeflate_zlib_compress(c, data.data(), data.size(), z.data(), z.size()));
    libdeflate_free_compressor(c);
    Bytes out(data.size());
    ASSERT_EQ(Inflate(z, out), Error::kOk);
    EXPECT_EQ(out, data);
  }
}

}  // namespace
}  // namespace png
