#include "png/inflate.h"

#include <libdeflate.h>

#include <array>
#include <cstring>
#include <memory>

#include "png/bytes.h"
#include "png/clones.h"

namespace png {
namespace {

// A decoding table entry, looked up by the next input bits:
//   bits 0-3    bits the entry's code takes at this level
//   bits 4-7    extra bits after the code (lengths, distances), or the
//               index bits of the subtable an entry points to
//   bits 8-10   the kind below
//   bits 16-31  the literal, base length or base distance, or the offset
//               of the subtable
enum Kind : uint32_t {
  kLiteral = 0,
  kBase = 1 << 8,     // a length or a distance: value + extra bits
  kEnd = 2 << 8,      // end of block
  kSub = 3 << 8,      // a subtable for the codes longer than the first level
  kInvalid = 4 << 8,  // no code, or a symbol the format forbids
};
constexpr uint32_t kKindMask = 7 << 8;

constexpr uint32_t entry(Kind k, uint32_t value, uint32_t extra) {
  return value << 16 | k | extra << 4;
}
constexpr uint32_t codeBits(uint32_t e) { return e & 15; }
constexpr uint32_t extraBits(uint32_t e) { return (e >> 4) & 15; }
constexpr uint32_t valueOf(uint32_t e) { return e >> 16; }

constexpr int kMaxCodeBits = 15;
constexpr int kLitBits = 11;  // first-level bits of the literal/length table
constexpr int kDistBits = 8;
constexpr int kCodeLengthBits = 7;
constexpr int kLitSymbols = 288;
constexpr int kDistSymbols = 32;
// Beyond the first level, a subtable of s index bits holds at least s + 1
// codes, so each code accounts for fewer than 2^(15 - first) / 1 entries;
// these bounds are loose and cheap.
constexpr size_t kLitTableSize = (size_t{1} << kLitBits) + kLitSymbols * (1 << (15 - kLitBits));
constexpr size_t kDistTableSize =
    (size_t{1} << kDistBits) + kDistSymbols * (1 << (15 - kDistBits));

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code-length code's lengths.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t litEntry(int sym) {
  if (sym < 256) return entry(kLiteral, static_cast<uint32_t>(sym), 0);
  if (sym == 256) return entry(kEnd, 0, 0);
  if (sym <= 285) {
    const auto i = static_cast<size_t>(sym - 257);
    return entry(kBase, kLengthBase[i], kLengthExtra[i]);
  }
  return entry(kInvalid, 0, 0);  // 286 and 287 have fixed codes but no meaning
}
uint32_t distEntry(int sym) {
  if (sym < 30) {
    const auto i = static_cast<size_t>(sym);
    return entry(kBase, kDistBase[i], kDistExtra[i]);
  }
  return entry(kInvalid, 0, 0);
}
uint32_t plainEntry(int sym) { return entry(kLiteral, static_cast<uint32_t>(sym), 0); }

uint32_t reverseBits(uint32_t code, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; ++i, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

enum class Completeness { kRequired, kSingleAllowed };

// Builds the table of the canonical Huffman code with the given lengths
// (0 for an unused symbol) whose first level takes `first` bits. Codes are
// packed into the stream from their top bit, so the table is indexed by the
// reversed code. False for an over-subscribed code, and for an incomplete
// one unless `c` allows a single one-bit code or none.
template <size_t N>
bool build(std::span<const uint8_t> lengths, int first, uint32_t (*entryOf)(int),
           Completeness c, std::array<uint32_t, N>& table) {
  constexpr size_t kLongest = kMaxCodeBits;
  std::array<int, kLongest + 1> count{};
  for (const uint8_t l : lengths) ++count[l];
  count[0] = 0;
  int left = 1;
  int used = 0;
  for (size_t l = 1; l <= kLongest; ++l) {
    left = 2 * left - count[l];
    if (left < 0) return false;
    used += count[l];
  }
  if (left > 0) {
    const bool single = used == 0 || (used == 1 && count[1] == 1);
    if (c == Completeness::kRequired || !single) return false;
  }

  // Symbols in canonical order: by length, then by value.
  std::array<size_t, kLongest + 2> start{};
  for (size_t l = 1; l <= kLongest; ++l) start[l + 1] = start[l] + static_cast<size_t>(count[l]);
  std::array<uint16_t, kLitSymbols> sorted{};
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) sorted[start[lengths[s]]++] = static_cast<uint16_t>(s);
  }

  const uint32_t firstSize = uint32_t{1} << first;
  std::fill(table.begin(), table.begin() + firstSize, entry(kInvalid, 0, 0));
  std::array<int, kLongest + 1> remaining = count;
  uint32_t next = firstSize;  // where the next subtable goes
  uint32_t subPrefix = UINT32_MAX;
  uint32_t subOffset = 0;
  int subBits = 0;
  uint32_t code = 0;
  size_t k = 0;
  for (size_t l = 1; l <= kLongest; ++l, code <<= 1) {
    const int len = static_cast<int>(l);
    for (int j = 0; j < count[l]; ++j, ++code, ++k) {
      const int sym = sorted[k];
      const uint32_t rev = reverseBits(code, len);
      if (len <= first) {
        const uint32_t e = entryOf(sym) | static_cast<uint32_t>(len);
        for (uint32_t i = rev; i < firstSize; i += uint32_t{1} << len) table[i] = e;
      } else {
        const uint32_t prefix = rev & (firstSize - 1);
        if (prefix != subPrefix) {
          // The subtable is as deep as the longest code under this prefix:
          // go deeper while the codes left do not fill it.
          subBits = len - first;
          int room = 1 << subBits;
          for (size_t m = l; m < kLongest; ++m) {
            room -= remaining[m];
            if (room <= 0) break;
            ++subBits;
            room *= 2;
          }
          subPrefix = prefix;
          subOffset = next;
          next += uint32_t{1} << subBits;
          if (next > N) return false;
          table[prefix] =
              entry(kSub, subOffset, static_cast<uint32_t>(subBits)) | static_cast<uint32_t>(first);
        }
        const uint32_t e = entryOf(sym) | static_cast<uint32_t>(len - first);
        for (uint32_t i = rev >> first; i < (uint32_t{1} << subBits);
             i += uint32_t{1} << (len - first)) {
          table[subOffset + i] = e;
        }
      }
      --remaining[l];
    }
  }
  return true;
}

struct Tables {
  std::array<uint32_t, kLitTableSize> Lit;
  std::array<uint32_t, kDistTableSize> Dist;
};

// The tables of fixed-code blocks, built once.
const Tables& fixedTables() {
  static const std::unique_ptr<Tables> t = [] {
    auto tables = std::make_unique<Tables>();
    std::array<uint8_t, kLitSymbols> lit{};
    for (int s = 0; s < kLitSymbols; ++s) {
      lit[static_cast<size_t>(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    std::array<uint8_t, kDistSymbols> dist{};
    dist.fill(5);
    const bool ok = build(lit, kLitBits, litEntry, Completeness::kRequired, tables->Lit) &&
                    build(dist, kDistBits, distEntry, Completeness::kRequired, tables->Dist);
    (void)ok;  // the fixed codes are complete
    return tables;
  }();
  return *t;
}

inline uint64_t load64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The bit reader: bits are taken from the low end of a 64-bit buffer,
// which is topped up from the input eight bytes at a time.
struct BitReader {
  const uint8_t* P;
  const uint8_t* End;
  uint64_t Bits = 0;
  uint32_t Held = 0;
  uint32_t Over = 0;  // zero bytes added past the end of the input

  // Tops the buffer up to at least 56 bits. Past the end of the input it
  // adds zero bytes and counts them; Short() says whether any of them has
  // been taken.
  void Refill() {
    if (End - P >= 8) {
      RefillWhole();
      return;
    }
    while (Held <= 56) {
      if (P < End) {
        Bits |= uint64_t{*P++} << Held;
      } else {
        ++Over;
      }
      Held += 8;
    }
  }
  // Refill() when at least 8 bytes of input remain: it reads 8 and takes
  // at most 7 of them.
  void RefillWhole() {
    Bits |= load64le(P) << Held;
    P += (63 - Held) >> 3;
    Held |= 56;
  }
  bool Short() const { return Over != 0 && Held < 8 * Over; }
  uint32_t Peek(uint32_t n) const {
    return static_cast<uint32_t>(Bits & ((uint64_t{1} << n) - 1));
  }
  void Drop(uint32_t n) {
    Bits >>= n;
    Held -= n;
  }
  uint32_t Take(uint32_t n) {
    const uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  // The entry of the next code in the table t whose first level takes
  // `first` bits; its bits are taken, extra bits not yet.
  uint32_t Decode(const uint32_t* t, uint32_t first) {
    uint32_t e = t[Peek(first)];
    if ((e & kKindMask) == kSub) {
      Drop(first);
      e = t[valueOf(e) + Peek(extraBits(e))];
    }
    Drop(codeBits(e));
    return e;
  }
  // Drops the bits up to the next byte boundary and goes back to reading
  // whole bytes from P; false when the stream has ended before.
  bool ToBytes() {
    Drop(Held & 7);
    const uint32_t whole = Held >> 3;
    if (Over > whole) return false;
    P -= whole - Over;
    Bits = 0;
    Held = 0;
    Over = 0;
    return true;
  }
};

class Inflater {
 public:
  Inflater(std::span<const uint8_t> in, std::span<uint8_t> out)
      : in_{.P = in.data(), .End = in.data() + in.size()}, begin_(out.data()), o_(out.data()),
        oend_(out.data() + out.size()) {}

  Error Run();

 private:
  Error stored();
  Error dynamicTables();
  Error codes(const Tables& t);

  BitReader in_;
  uint8_t* begin_;
  uint8_t* o_;
  uint8_t* oend_;
  std::unique_ptr<Tables> dynamic_;
};

Error Inflater::Run() {
  const uint8_t*& p = in_.P;
  if (in_.End - p < 2) return Error::kBadZlib;
  const uint32_t cmf = p[0];
  const uint32_t flg = p[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
    return Error::kBadZlib;
  }
  p += 2;
  for (bool last = false; !last;) {
    in_.Refill();
    last = in_.Take(1) == 1;
    const uint32_t type = in_.Take(2);
    if (in_.Short()) return Error::kBadZlib;
    Error e = Error::kOk;
    switch (type) {
      case 0:
        e = stored();
        break;
      case 1:
        e = codes(fixedTables());
        break;
      case 2:
        e = dynamicTables();
        if (e == Error::kOk) e = codes(*dynamic_);
        break;
      default:
        return Error::kBadZlib;
    }
    if (e != Error::kOk) return e;
  }
  if (!in_.ToBytes() || in_.End - p < 4) return Error::kBadZlib;
  const uint32_t adler = Load32(p);
  p += 4;
  const auto produced = static_cast<size_t>(o_ - begin_);
  if (libdeflate_adler32(1, begin_, produced) != adler) return Error::kBadZlib;
  if (o_ != oend_) return Error::kTooLittleData;
  if (p != in_.End) return Error::kTooMuchData;
  return Error::kOk;
}

Error Inflater::stored() {
  const uint8_t*& p = in_.P;
  if (!in_.ToBytes() || in_.End - p < 4) return Error::kBadZlib;
  const uint32_t len = uint32_t{p[0]} | uint32_t{p[1]} << 8;
  const uint32_t nlen = uint32_t{p[2]} | uint32_t{p[3]} << 8;
  p += 4;
  if ((len ^ 0xFFFF) != nlen) return Error::kBadZlib;
  if (static_cast<size_t>(in_.End - p) < len) return Error::kBadZlib;
  if (static_cast<size_t>(oend_ - o_) < len) return Error::kTooMuchData;
  std::memcpy(o_, p, len);
  o_ += len;
  p += len;
  return Error::kOk;
}

Error Inflater::dynamicTables() {
  if (!dynamic_) dynamic_ = std::make_unique<Tables>();
  in_.Refill();
  const uint32_t hlit = in_.Take(5) + 257;
  const uint32_t hdist = in_.Take(5) + 1;
  const uint32_t hclen = in_.Take(4) + 4;
  if (hlit > 286) return Error::kBadZlib;
  std::array<uint8_t, 19> clen{};
  for (uint32_t i = 0; i < hclen; ++i) {
    in_.Refill();
    clen[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.Take(3));
  }
  if (in_.Short()) return Error::kBadZlib;
  std::array<uint32_t, 1 << kCodeLengthBits> clTable{};
  if (!build(clen, kCodeLengthBits, plainEntry, Completeness::kRequired, clTable)) {
    return Error::kBadZlib;
  }

  // The literal/length and distance lengths form one sequence: a repeat
  // may cross from the one into the other, never past the end.
  std::array<uint8_t, 286 + 32> lens{};
  const uint32_t total = hlit + hdist;
  for (uint32_t i = 0; i < total;) {
    in_.Refill();
    const uint32_t sym = valueOf(in_.Decode(clTable.data(), kCodeLengthBits));
    uint32_t run = 1;
    uint8_t value = 0;
    if (sym < 16) {
      value = static_cast<uint8_t>(sym);
    } else if (sym == 16) {
      if (i == 0) return Error::kBadZlib;
      value = lens[i - 1];
      run = 3 + in_.Take(2);
    } else if (sym == 17) {
      run = 3 + in_.Take(3);
    } else {
      run = 11 + in_.Take(7);
    }
    if (in_.Short()) return Error::kBadZlib;
    if (run > total - i) return Error::kBadZlib;
    std::memset(lens.data() + i, value, run);
    i += run;
  }
  if (lens[256] == 0) return Error::kBadZlib;
  const std::span<const uint8_t> all(lens.data(), total);
  if (!build(all.first(hlit), kLitBits, litEntry, Completeness::kSingleAllowed, dynamic_->Lit) ||
      !build(all.subspan(hlit), kDistBits, distEntry, Completeness::kSingleAllowed,
             dynamic_->Dist)) {
    return Error::kBadZlib;
  }
  return Error::kOk;
}

// The bytes past a match that copyWithSlack may overwrite, and more.
constexpr size_t kCopySlack = 64;

// Copies a match of length len from dist bytes back to o in whole words,
// overwriting at most 63 bytes past the match, which later data writes
// again. REQUIRES: room for the match and kCopySlack bytes after it.
inline void copyWithSlack(uint8_t* o, size_t dist, size_t len) {
  uint8_t* const stop = o + len;
  const uint8_t* src = o - dist;
  if (dist >= 32) {
    // Most matches are short: the first 64 bytes without a test, and then
    // 32 at a time, which a distance of 32 or more does not read back. Of
    // neve.png's 36,221 matches, 34,055 reach back 16 or more and 12,297
    // are longer than 32; copying 32 bytes at a time rather than 16 took
    // BM_InflateNeveOurs from 1.19 to 1.03 to 1.10 ms (three runs each),
    // and the first 64 without a test rather than 32 its time against
    // libdeflate's from 1.23 to 1.28 to 1.14 to 1.16 (three runs each, in
    // turns): most matches then make no test of their end at all.
    std::memcpy(o, src, 32);
    std::memcpy(o + 32, src + 32, 32);
    for (o += 64, src += 64; o < stop; o += 32, src += 32) std::memcpy(o, src, 32);
  } else if (dist >= 16) {
    // Each word is read after the one before it is written, which a
    // distance of 16 to 31 reads back.
    std::memcpy(o, src, 16);
    std::memcpy(o + 16, src + 16, 16);
    o += 32;
    src += 32;
    while (o < stop) {
      std::memcpy(o, src, 16);
      o += 16;
      src += 16;
    }
  } else if (dist >= 8) {
    do {
      std::memcpy(o, src, 8);
      o += 8;
      src += 8;
    } while (o < stop);
  } else if (dist == 1) {
    std::memset(o, *src, len);
  } else {
    // A pattern of period dist: its first 8 bytes one by one, then words
    // from a whole number of periods back, at least 8 bytes.
    for (int i = 0; i < 8; ++i) o[i] = src[i];
    o += 8;
    const size_t step = dist * ((8 + dist - 1) / dist);
    while (o < stop) {
      std::memcpy(o, o - step, 8);
      o += 8;
    }
  }
}

// Copies a match of length len from dist bytes back to o, which has room:
// in whole words with room to spare after it, else byte by byte.
inline void copyMatch(uint8_t* o, size_t dist, size_t len, const uint8_t* oend) {
  if (static_cast<size_t>(oend - (o + len)) >= kCopySlack) return copyWithSlack(o, dist, len);
  const uint8_t* src = o - dist;
  for (uint8_t* const stop = o + len; o < stop;) *o++ = *src++;
}

// With BMI2 the shifts by a count held in a register and the masks of n
// low bits are one instruction each and take the count from any register.
KOCH_PNG_CLONES("bmi2")
Error Inflater::codes(const Tables& t) {
  // The reader and the output pointer live in locals here: a byte written
  // through o may alias any member, and would have the compiler reload
  // them all after each literal.
  BitReader in = in_;
  uint8_t* o = o_;
  const uint8_t* const begin = begin_;
  uint8_t* const oend = oend_;
  const uint32_t* const lit = t.Lit.data();
  const uint32_t* const dist = t.Dist.data();

  Error result = Error::kOk;
  bool ended = false;
  in.Refill();
  uint32_t e = in.Decode(lit, kLitBits);

  // The fast loop, while the input and the output are far from their
  // ends: no refill there reaches the end of the input, so none runs
  // short, and no code's output reaches the end of the output, so neither
  // is tested for at each code. An iteration refills at most twice, each
  // reading 8 bytes and taking at most 7, and writes at most one longest
  // match with copyWithSlack's bytes to spare.
  constexpr std::ptrdiff_t kFastIn = 7 + 8;
  constexpr std::ptrdiff_t kFastOut = 258 + kCopySlack;
  // The loop's tests are one comparison each with the last places where
  // an iteration may start (5.87 to 5.68 million instructions for
  // neve.png's image data, callgrind).
  const bool roomy = in.End - in.P >= kFastIn && oend - o >= kFastOut;
  const uint8_t* const inFast = roomy ? in.End - kFastIn : in.P;
  uint8_t* const outFast = roomy ? oend - kFastOut : o;
  while (roomy && in.P <= inFast && o <= outFast) {
    const uint32_t kind = e & kKindMask;
    if (kind == kLiteral) {
      // After a refill 56 bits are at hand: three codes of at most 15.
      *o++ = static_cast<uint8_t>(valueOf(e));
      in.RefillWhole();
      e = in.Decode(lit, kLitBits);
      if ((e & kKindMask) != kLiteral) continue;
      *o++ = static_cast<uint8_t>(valueOf(e));
      e = in.Decode(lit, kLitBits);
      if ((e & kKindMask) != kLiteral) continue;
      *o++ = static_cast<uint8_t>(valueOf(e));
      e = in.Decode(lit, kLitBits);
      continue;
    }
    if (kind == kEnd) {
      ended = true;
      break;
    }
    if (kind != kBase) {
      result = Error::kBadZlib;
      ended = true;
      break;
    }
    // 56 bits hold the length's extra bits (5), the distance code (15)
    // and its extra bits (13).
    in.RefillWhole();
    const uint32_t len = valueOf(e) + in.Take(extraBits(e));
    const uint32_t d = in.Decode(dist, kDistBits);
    if ((d & kKindMask) != kBase) {
      result = Error::kBadZlib;
      ended = true;
      break;
    }
    const uint32_t distance = valueOf(d) + in.Take(extraBits(d));
    if (distance > static_cast<size_t>(o - begin)) {
      result = Error::kBadZlib;
      ended = true;
      break;
    }
    in.RefillWhole();
    e = in.Decode(lit, kLitBits);
    copyWithSlack(o, distance, len);
    o += len;
  }

  // The careful loop, near the ends.
  while (!ended) {
    // Runs of literals, refilling only when the bits at hand may not hold
    // another code.
    while ((e & kKindMask) == kLiteral) {
      if (in.Short()) break;
      if (o == oend) break;
      *o++ = static_cast<uint8_t>(valueOf(e));
      if (in.Held < kMaxCodeBits) in.Refill();
      e = in.Decode(lit, kLitBits);
    }
    const uint32_t kind = e & kKindMask;
    if (kind == kLiteral) {
      result = in.Short() ? Error::kBadZlib : Error::kTooMuchData;
      break;
    }
    if (kind == kEnd) {
      if (in.Short()) result = Error::kBadZlib;
      break;
    }
    if (kind != kBase) {
      result = Error::kBadZlib;
      break;
    }
    in.Refill();  // for the extra bits, the distance code and its own
    const uint32_t len = valueOf(e) + in.Take(extraBits(e));
    const uint32_t d = in.Decode(dist, kDistBits);
    if ((d & kKindMask) != kBase) {
      result = Error::kBadZlib;
      break;
    }
    const uint32_t distance = valueOf(d) + in.Take(extraBits(d));
    if (in.Short() || distance > static_cast<size_t>(o - begin)) {
      result = Error::kBadZlib;
      break;
    }
    if (len > static_cast<size_t>(oend - o)) {
      result = Error::kTooMuchData;
      break;
    }
    // The next code is looked up before the copy, which leaves the bits
    // alone: the lookup then need not wait for the copy's branches to
    // resolve.
    in.Refill();
    e = in.Decode(lit, kLitBits);
    copyMatch(o, distance, len, oend);
    o += len;
  }
  in_ = in;
  o_ = o;
  return result;
}

}  // namespace

Error Inflate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Inflater f(in, out);
  return f.Run();
}

}  // namespace png
