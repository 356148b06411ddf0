#include "png/filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "png/clones.h"

#if defined(__x86_64__)  // where SSE2 is always there
#include <emmintrin.h>
#endif

namespace png {
namespace {

// Costs are summed in 32 bits within a block and each block's sums added to
// the row's 64-bit totals: a block of 2^24 bytes, each of cost at most 128,
// sums to at most 2^31. A multiple of the vectors addCosts works in.
constexpr size_t kBlock = size_t{1} << 24;

// Every intermediate of the Paeth predictor fits in 16 bits
// (|a + b - 2c| <= 510): undoing Paeth works on 16-bit lanes.
using Wide = int16_t;

// |v| without a branch: s is 0 or -1, and (v ^ -1) + 1 = -v.
inline Wide absWide(Wide v) {
  const Wide s = static_cast<Wide>(v >> 15);  // arithmetic shift
  return static_cast<Wide>((v ^ s) - s);
}

// The cost of a filtered byte: its absolute value read as a signed byte.
// That is |v - (2v mod 256)|: v below 128 gives |v - 2v| = v, and v from
// 128 gives |v - (2v - 256)| = 256 - v. Written as the absolute difference
// of two bytes, a sum of costs is one the vectoriser makes with PSADBW,
// which adds the costs of eight bytes in one step.
inline uint32_t costOf(uint8_t v) {
  return static_cast<uint32_t>(std::abs(int{v} - int{static_cast<uint8_t>(v + v)}));
}

// x when the mask m is 0, y when it is all ones.
inline Wide select(Wide m, Wide x, Wide y) { return static_cast<Wide>(x ^ ((x ^ y) & m)); }

// For p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c| and
// |p - c| = |(b - c) + (a - c)|. The two choices are made with masks, not
// branches, which noisy rows would keep mispredicting.
inline uint8_t paeth(Wide a, Wide b, Wide c) {
  const Wide toA = static_cast<Wide>(b - c);
  const Wide toB = static_cast<Wide>(a - c);
  const Wide pa = absWide(toA);
  const Wide pb = absWide(toB);
  const Wide pc = absWide(static_cast<Wide>(toA + toB));
  const Wide cNearer = static_cast<Wide>(-(pc < pb));  // else b, on a tie too
  const Wide nearest = select(cNearer, pb, pc);
  const Wide notA = static_cast<Wide>(-(nearest < pa));  // a wins ties
  return static_cast<uint8_t>(select(notA, a, select(cNearer, b, c)));
}

// |x - y| for bytes.
inline uint8_t absDiff(uint8_t x, uint8_t y) {
  return static_cast<uint8_t>(std::max(x, y) - std::min(x, y));
}

// The Paeth predictor in bytes, for the encoder: pa = |b - c|, pb = |a - c|,
// and p - c = (b - c) + (a - c). When those two differences have the same
// sign, pc = pa + pb is at least pa and pb, so c cannot win and the choice
// between a and b is the same as with pc = 255; otherwise pc = |pa - pb|.
// No intermediate leaves a byte, so the vectoriser keeps thirty-two lanes
// to an AVX2 register (sixteen with SSE2); the masks and the smallest of
// the three keep the choice free of branches.
inline uint8_t paethNarrow(uint8_t a, uint8_t b, uint8_t c) {
  const uint8_t pa = absDiff(b, c);
  const uint8_t pb = absDiff(a, c);
  const auto same = static_cast<uint8_t>(-static_cast<int>((b >= c) == (a >= c)));
  const auto pc = static_cast<uint8_t>(absDiff(pa, pb) | same);
  const uint8_t least = std::min(pa, std::min(pb, pc));
  return pa == least ? a : (pb == least ? b : c);  // ties to a, then b
}

// floor((a + b) / 2) without leaving a byte.
inline uint8_t averageNarrow(uint8_t a, uint8_t b) {
  return static_cast<uint8_t>((a & b) + ((a ^ b) >> 1));
}

// The filtered byte, given the raw byte and its raw neighbours.
template <FilterType T>
inline uint8_t filtered(uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
  if constexpr (T == FilterType::kNone) {
    return x;
  } else if constexpr (T == FilterType::kSub) {
    return static_cast<uint8_t>(x - a);
  } else if constexpr (T == FilterType::kUp) {
    return static_cast<uint8_t>(x - b);
  } else if constexpr (T == FilterType::kAverage) {
    return static_cast<uint8_t>(x - averageNarrow(a, b));
  } else {
    return static_cast<uint8_t>(x - paethNarrow(a, b, c));
  }
}

// Every filter turns a byte whose own, left, upper and upper-left neighbours
// are all zero into zero. Outside [From, To) that holds for all five, so
// costs and filtered bytes need only be worked out inside.
struct Window {
  size_t From = 0;
  size_t To = 0;
};

// Whether bytes [i, i + kBytes) of x or up hold anything but zero; kBytes
// is a multiple of 8, read as words ORed without early exit, 32 bytes to a
// vector (one AVX2 register, two SSE2 ones).
template <size_t kBytes>
inline bool nonZeroAt(const uint8_t* x, const uint8_t* up, size_t i) {
  static_assert(kBytes % 8 == 0);
  uint64_t any = 0;
  size_t k = 0;
  if constexpr (kBytes >= 32) {
    using Words = uint64_t __attribute__((vector_size(32)));
    Words wide{};
    for (; k + 32 <= kBytes; k += 32) {
      Words v;
      std::memcpy(&v, x + i + k, 32);
      wide |= v;
      if (up) {
        std::memcpy(&v, up + i + k, 32);
        wide |= v;
      }
    }
    any = wide[0] | wide[1] | wide[2] | wide[3];
  }
  for (; k < kBytes; k += 8) {
    uint64_t a = 0;
    std::memcpy(&a, x + i + k, 8);
    any |= a;
    if (up) {
      std::memcpy(&a, up + i + k, 8);
      any |= a;
    }
  }
  return any != 0;
}

// The bytes of a drawing on a transparent canvas are mostly zero: they are
// passed over 128 at a time, then 32, then 8, then one by one.
Window nonZeroWindow(const uint8_t* x, const uint8_t* up, size_t n, size_t bpp) {
  auto nonZero = [&](size_t i) { return (x[i] | (up ? up[i] : 0)) != 0; };
  size_t lo = 0;
  while (lo + 128 <= n && !nonZeroAt<128>(x, up, lo)) lo += 128;
  while (lo + 32 <= n && !nonZeroAt<32>(x, up, lo)) lo += 32;
  while (lo + 8 <= n && !nonZeroAt<8>(x, up, lo)) lo += 8;
  while (lo < n && !nonZero(lo)) ++lo;
  if (lo == n) return {n, n};
  size_t hi = n;
  while (hi >= lo + 128 && !nonZeroAt<128>(x, up, hi - 128)) hi -= 128;
  while (hi >= lo + 32 && !nonZeroAt<32>(x, up, hi - 32)) hi -= 32;
  while (hi >= lo + 8 && !nonZeroAt<8>(x, up, hi - 8)) hi -= 8;
  while (!nonZero(hi - 1)) --hi;
  return {lo, std::min(n, hi + bpp)};
}

// The window of a row of n bytes, every filter's output outside it (zero)
// already written to out.
Window zeroOutsideWindow(const uint8_t* x, const uint8_t* up, size_t n, size_t bpp, uint8_t* out) {
  const Window w = nonZeroWindow(x, up, n, bpp);
  std::fill(out, out + w.From, uint8_t{0});
  std::fill(out + w.To, out + n, uint8_t{0});
  return w;
}

// Writes the filtered bytes of w into out. `up` is the previous row or null
// for zeros.
template <FilterType T>
void filterInto(const uint8_t* x, const uint8_t* up, Window w, size_t bpp, uint8_t* out) {
  const size_t head = std::min(bpp, w.To);
  for (size_t i = w.From; i < head; ++i) out[i] = filtered<T>(x[i], 0, up ? up[i] : 0, 0);
  const size_t from = std::max(head, w.From);
  if (up) {
    for (size_t i = from; i < w.To; ++i) out[i] = filtered<T>(x[i], x[i - bpp], up[i], up[i - bpp]);
  } else {
    for (size_t i = from; i < w.To; ++i) out[i] = filtered<T>(x[i], x[i - bpp], 0, 0);
  }
}

// Per-filter costs, indexed by filter type.
using Costs = std::array<uint64_t, 5>;

// Adds the five filters' costs of bytes [from, to) of a row to s, in one
// pass: each byte's neighbours are loaded once and all five filtered bytes
// made from them. With `paethOut`, Paeth's bytes are also written there:
// on pictures that are not drawings it wins most rows, and is the filter
// dearest to work out again. REQUIRES: from >= bpp. `up` is the previous
// row or null for zeros; kUp says which, so that each loop has no test
// inside.
template <bool kUp, bool kStore>
void addCosts(const uint8_t* x, const uint8_t* up, size_t from, size_t to, size_t bpp, Costs& s,
              uint8_t* paethOut) {
  // The five sums of the bytes [start, end); those below `counted` are
  // made zero first, and so cost nothing.
  auto add = [&](size_t start, size_t end, size_t counted) {
    uint32_t none = 0;
    uint32_t sub = 0;
    uint32_t upper = 0;
    uint32_t average = 0;
    uint32_t paeth = 0;
    for (size_t i = start; i < end; ++i) {
      const uint8_t v = x[i];
      const uint8_t a = x[i - bpp];
      const uint8_t b = kUp ? up[i] : 0;
      const uint8_t c = kUp ? up[i - bpp] : 0;
      // All four filtered bytes first, then the five costs: in the other
      // order g++ 12 makes PSADBW of only some of the sums and widens the
      // rest lane by lane, at more than twice the instructions.
      const auto fSub = static_cast<uint8_t>(v - a);
      const auto fUp = static_cast<uint8_t>(v - b);
      const auto fAverage = static_cast<uint8_t>(v - averageNarrow(a, b));
      const auto fPaeth = static_cast<uint8_t>(v - paethNarrow(a, b, c));
      if constexpr (kStore) paethOut[i] = fPaeth;
      const uint8_t keep = i >= counted ? 0xFF : 0;
      none += costOf(v & keep);
      sub += costOf(fSub & keep);
      upper += costOf(fUp & keep);
      average += costOf(fAverage & keep);
      paeth += costOf(fPaeth & keep);
    }
    s[0] += none;
    s[1] += sub;
    s[2] += upper;
    s[3] += average;
    s[4] += paeth;
  };
  // Whole vectors of kVector bytes, then what is left as one more vector
  // that ends at `to`, the bytes it shares with the others not counted
  // again: the vectoriser's loop for the rest of a range goes byte by byte
  // at some 90 instructions a byte, as much as three vectors. The bytes
  // before `from` that the last vector may take in are outside the zero
  // window or already counted, and its Paeth bytes are the same again.
  constexpr size_t kVector = 32;
  const size_t whole = (to - from) / kVector * kVector;
  for (size_t start = from; start < from + whole; start += kBlock) {
    add(start, std::min(from + whole, start + kBlock), 0);
  }
  if (from + whole == to) return;
  if (to >= bpp + kVector) {
    add(to - kVector, to, from + whole);
  } else {
    add(from + whole, to, 0);
  }
}

// Writes the bytes of window w filtered with type into out.
void filterWindow(FilterType type, const uint8_t* x, const uint8_t* up, Window w, size_t bpp,
                  uint8_t* out) {
  switch (type) {
    case FilterType::kNone: std::copy(x + w.From, x + w.To, out + w.From); return;
    case FilterType::kSub: return filterInto<FilterType::kSub>(x, up, w, bpp, out);
    case FilterType::kUp: return filterInto<FilterType::kUp>(x, up, w, bpp, out);
    case FilterType::kAverage: return filterInto<FilterType::kAverage>(x, up, w, bpp, out);
    case FilterType::kPaeth: return filterInto<FilterType::kPaeth>(x, up, w, bpp, out);
  }
}

// The five costs of the bytes of window w; bytes outside it cost nothing.
// With paethOut, Paeth's bytes of w are written there.
template <bool kStore>
Costs windowCosts(const uint8_t* x, const uint8_t* up, Window w, size_t bpp, uint8_t* paethOut) {
  Costs s{};
  // The first pixel has no left neighbour: a = c = 0.
  const size_t head = std::min(bpp, w.To);
  for (size_t i = w.From; i < head; ++i) {
    const uint8_t b = up ? up[i] : 0;
    s[0] += costOf(x[i]);
    s[1] += costOf(x[i]);
    s[2] += costOf(static_cast<uint8_t>(x[i] - b));
    s[3] += costOf(static_cast<uint8_t>(x[i] - (b >> 1)));
    s[4] += costOf(static_cast<uint8_t>(x[i] - b));  // the predictor picks b
    if constexpr (kStore) paethOut[i] = static_cast<uint8_t>(x[i] - b);
  }
  const size_t from = std::max(head, w.From);
  if (up) {
    addCosts<true, kStore>(x, up, from, w.To, bpp, s, paethOut);
  } else {
    addCosts<false, kStore>(x, nullptr, from, w.To, bpp, s, paethOut);
  }
  return s;
}

// The filter the costs choose: Up, Paeth, None, Sub, Average in that order,
// a later one only with a strictly smaller cost.
FilterType chosen(const Costs& s) {
  FilterType best = FilterType::kUp;
  for (FilterType t : {FilterType::kPaeth, FilterType::kNone, FilterType::kSub,
                       FilterType::kAverage}) {
    if (s[static_cast<size_t>(t)] < s[static_cast<size_t>(best)]) best = t;
  }
  return best;
}

// Undoes T on bytes [from, n) of a row, for any pixel width.
template <FilterType T, bool kUp>
void unfilterAnyWidth(uint8_t* x, const uint8_t* up, size_t from, size_t n, size_t bpp) {
  for (size_t i = from; i < n; ++i) {
    const uint8_t a = i >= bpp ? x[i - bpp] : 0;
    const uint8_t b = kUp ? up[i] : 0;
    const uint8_t c = kUp && i >= bpp ? up[i - bpp] : 0;
    if constexpr (T == FilterType::kSub) {
      x[i] = static_cast<uint8_t>(x[i] + a);
    } else if constexpr (T == FilterType::kAverage) {
      x[i] = static_cast<uint8_t>(x[i] + ((a + b) >> 1));
    } else {
      x[i] = static_cast<uint8_t>(x[i] + paeth(a, b, c));
    }
  }
}

#if defined(__x86_64__)
// Rebuilding a Paeth row cannot be vectorised along the row, as each pixel
// needs the one just rebuilt. Working on a whole pixel at once instead, its
// B bytes widened to 16-bit lanes, takes the branch-free steps of paeth()
// once a pixel rather than once a byte; and working on up to three rows at
// once keeps as many of those chains from pixel to pixel in flight.

// Eight 16-bit lanes in the compiler's own vector type, whose operators
// and element-wise ?: it turns into SSE2 instructions, or into SSE4.1's
// single-step absolute values and blends in the clones made for it.
using Lanes = int16_t __attribute__((vector_size(16)));

inline Lanes absLanes(Lanes v) { return v < 0 ? -v : v; }

// The rebuilt pixel: the filtered pixel d plus whichever of a, b, c the
// Paeth predictor picks, modulo 256. a is the pixel just rebuilt, so what
// depends on it is the chain from pixel to pixel: p - c = a - (2c - b)
// puts pc, like pb, two steps from a, and d is added to each candidate
// before the choice rather than to the choice. Every lane holds a byte, its
// high half zero, which a byte-wise add leaves zero.
inline __m128i paethRebuilt(__m128i d, __m128i a, __m128i b, __m128i c) {
  const auto la = std::bit_cast<Lanes>(a);
  const auto lb = std::bit_cast<Lanes>(b);
  const auto lc = std::bit_cast<Lanes>(c);
  const Lanes pa = absLanes(lb - lc);
  const Lanes pb = absLanes(la - lc);
  const Lanes pc = absLanes(la - (lc + lc - lb));
  const Lanes cNearer = pc < pb;               // else b, on a tie too
  const Lanes notA = (pc < pb ? pc : pb) < pa;  // a wins ties
  const auto plusA = std::bit_cast<Lanes>(_mm_add_epi8(d, a));
  const auto plusB = std::bit_cast<Lanes>(_mm_add_epi8(d, b));
  const auto plusC = std::bit_cast<Lanes>(_mm_add_epi8(d, c));
  return std::bit_cast<__m128i>(notA ? (cNearer ? plusC : plusB) : plusA);
}

// The eight bytes at p, one to a 16-bit lane. Lanes past the pixel are
// worked on too and then dropped, which is cheaper than gathering B bytes.
inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// The B bytes at p, for the last pixels of a row, where eight would read
// past its end. They are gathered in a general register, not through
// memory, where the wide reload would wait for the narrow stores.
template <size_t B>
inline __m128i loadPixel(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t k = 0; k < B; ++k) v |= uint64_t{p[k]} << (8 * k);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(v)), _mm_setzero_si128());
}

// Stores the low bytes of the first B lanes of v, each below 256, at p.
// Exactly B: the bytes after them are still to be read.
template <size_t B>
inline void storePixel(uint8_t* p, __m128i v) {
  const auto bytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
  for (size_t k = 0; k < B; ++k) p[k] = static_cast<uint8_t>(bytes >> (8 * k));
}

// Stores the low bytes of the first lanes of v at p, whole words: four
// bytes for pixels of two to four, eight for pixels of six or eight. The
// bytes past the pixel belong to the next one, whose filtered bytes must
// already have been read; for one-byte pixels, whose next three would be
// lost, exactly one. REQUIRES: the row has room for the word.
template <size_t B>
inline void storeWord(uint8_t* p, __m128i v) {
  if constexpr (B == 1) {
    storePixel<1>(p, v);
  } else if constexpr (B <= 4) {
    const int word = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(p, &word, 4);
  } else {
    const long long word = _mm_cvtsi128_si64(_mm_packus_epi16(v, v));
    std::memcpy(p, &word, 8);
  }
}

// Undoes Paeth on K rows of n bytes, `stride` bytes apart from x; the raw
// row above the first is up. At step t row j rebuilds its pixel t - j, so
// that the pixel above it is the one row j - 1 rebuilt at the step before,
// still in a register, and the one above-left the one before that. Bytes
// past the last whole pixel of each row are done at the end, row by row.
//
// Each row reads its next pixel's filtered bytes before it stores the
// pixel it has rebuilt, so that the store can be a whole word that runs
// into the next pixel (storeWord). Away from the ends of the rows every
// pixel takes that path without a test; the steps at either end test each
// row's position, read narrowly near the end of the row and store exactly.
template <size_t B, size_t K>
void unfilterPaethRows(uint8_t* x, const uint8_t* up, size_t stride, size_t n) {
  const size_t pixels = n / B;
  __m128i a[K];     // each row's pixel rebuilt last
  __m128i c[K];     // the pixel above it
  __m128i next[K];  // the filtered bytes of the pixel it rebuilds next
  for (size_t j = 0; j < K; ++j) {
    a[j] = c[j] = _mm_setzero_si128();
    uint8_t* row = x + j * stride;
    if (pixels == 0) {
      next[j] = _mm_setzero_si128();
    } else {
      next[j] = n >= 8 ? load8(row) : loadPixel<B>(row);
    }
  }
  // Pixel p is fast when the eight bytes from the next pixel on lie in the
  // row, so that they are read in one load, and the word stored at p ends
  // within the next pixel.
  const size_t fast = n < 8 ? 0 : std::min(pixels - 1, (n - 8) / B);
  // Row J at step t; J is a constant, so that a, c and next live in
  // registers. kFast: every row's pixel is fast at this step.
  auto rebuild = [&]<size_t J, bool kFast>(std::integral_constant<size_t, J>,
                                           std::bool_constant<kFast>, size_t t) {
    if (!kFast && (t < J || t - J >= pixels)) return;
    const size_t p = t - J;
    const size_t i = p * B;
    uint8_t* row = x + J * stride;
    const __m128i d = next[J];
    if (kFast || p < fast) {
      next[J] = load8(row + i + B);
    } else if (p + 1 < pixels) {
      next[J] = i + B + 8 <= n ? load8(row + i + B) : loadPixel<B>(row + i + B);
    }
    __m128i b;
    if constexpr (J == 0) {
      b = kFast || i + 8 <= n ? load8(up + i) : loadPixel<B>(up + i);
    } else {
      b = a[J - 1];
    }
    a[J] = paethRebuilt(d, a[J], b, c[J]);
    c[J] = b;
    if (kFast) {
      storeWord<B>(row + i, a[J]);
    } else {
      storePixel<B>(row + i, a[J]);
    }
  };
  // From the last row up: row j reads a[j - 1] before row j - 1 moves on.
  auto step = [&]<bool kFast>(std::bool_constant<kFast> f, size_t t) {
    [&]<size_t... J>(std::index_sequence<J...>) {
      (rebuild(std::integral_constant<size_t, K - 1 - J>{}, f, t), ...);
    }(std::make_index_sequence<K>{});
  };
  // At step t row K - 1 is at pixel t - K + 1 and row 0 at t: all fast
  // from step K - 1 while t < fast.
  size_t t = 0;
  for (; t < K - 1 && t < pixels + K - 1; ++t) step(std::false_type{}, t);
  for (; t < fast; ++t) step(std::true_type{}, t);
  for (; t < pixels + K - 1; ++t) step(std::false_type{}, t);
  for (size_t j = 0; j < K; ++j) {
    uint8_t* row = x + j * stride;
    unfilterAnyWidth<FilterType::kPaeth, true>(row, j == 0 ? up : row - stride, pixels * B, n, B);
  }
}

// The Paeth predictor's rebuilt bytes, sixteen byte lanes at once, in the
// encoder's byte form of it (paethNarrow): pa = |b - c| and pb = |a - c| as
// the larger less the smaller, pc = |pa - pb|, or all ones where b - c and
// a - c have the same sign, when c cannot win. Every step is one SSE2
// instruction on bytes, where paethRebuilt's 16-bit lanes hold half as
// many; d is added to each candidate before the choice, off the chain from
// pixel to pixel.
inline __m128i paethRebuiltBytes(__m128i d, __m128i a, __m128i b, __m128i c) {
  using Mask = int8_t __attribute__((vector_size(16)));
  const __m128i maxBc = _mm_max_epu8(b, c);
  const __m128i maxAc = _mm_max_epu8(a, c);
  const __m128i pa = _mm_sub_epi8(maxBc, _mm_min_epu8(b, c));
  const __m128i pb = _mm_sub_epi8(maxAc, _mm_min_epu8(a, c));
  // b >= c and a >= c agree: all ones where the signs are the same.
  const __m128i differ = _mm_xor_si128(_mm_cmpeq_epi8(maxBc, b), _mm_cmpeq_epi8(maxAc, a));
  const __m128i pc = _mm_or_si128(_mm_sub_epi8(_mm_max_epu8(pa, pb), _mm_min_epu8(pa, pb)),
                                  _mm_andnot_si128(differ, _mm_set1_epi8(-1)));
  const __m128i leastBc = _mm_min_epu8(pb, pc);
  const auto aWins = std::bit_cast<Mask>(_mm_cmpeq_epi8(_mm_min_epu8(pa, leastBc), pa));
  const auto bWins = std::bit_cast<Mask>(_mm_cmpeq_epi8(leastBc, pb));  // ties to a, then b
  const auto plusA = std::bit_cast<Mask>(_mm_add_epi8(d, a));
  const auto plusB = std::bit_cast<Mask>(_mm_add_epi8(d, b));
  const auto plusC = std::bit_cast<Mask>(_mm_add_epi8(d, c));
  return std::bit_cast<__m128i>(aWins ? plusA : (bWins ? plusB : plusC));
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The B bytes at p, B at most 4, in the low bytes of a word, for the ends
// of rows.
template <size_t B>
inline uint32_t loadNarrow32(const uint8_t* p) {
  uint32_t v = 0;
  for (size_t k = 0; k < B; ++k) v |= uint32_t{p[k]} << (8 * k);
  return v;
}

// Undoes Paeth on 4Q rows as unfilterPaethRows does, for pixels of at most
// four bytes, four rows to a register in byte lanes: register m holds row
// 4m + k in its word k, and does the four rows' steps at once. At step t row j is at pixel t - j, so the pixel
// above row j's is row j - 1's of the step before: the register of the
// step before moved up a word, with the word of row 4m - 1 (the top word of
// register m - 1) or, for row 0, the pixel of the row above put in below.
// Rows that have not started rebuild zeros from zeros (filtered zeros, and
// the predictor of three zeros is zero), as their first pixels need; rows
// that have ended are not stored.
template <size_t B, size_t Q>
void unfilterPaethQuads(uint8_t* x, const uint8_t* up, size_t stride, size_t n) {
  static_assert(B <= 4);
  constexpr size_t K = 4 * Q;
  const size_t pixels = n / B;
  auto rowAt = [&](size_t j) { return x + j * stride; };
  auto pos = [](size_t t, size_t j) {
    return static_cast<std::ptrdiff_t>(t) - static_cast<std::ptrdiff_t>(j);
  };
  // The filtered bytes of pixel q of row j, zeros outside the row; narrow
  // reads near its end.
  auto filteredAt = [&](size_t j, std::ptrdiff_t q) -> uint32_t {
    if (q < 0 || static_cast<size_t>(q) >= pixels) return 0;
    const size_t i = static_cast<size_t>(q) * B;
    return i + 4 <= n ? load32(rowAt(j) + i) : loadNarrow32<B>(rowAt(j) + i);
  };
  auto words = [](uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    return _mm_setr_epi32(static_cast<int>(w0), static_cast<int>(w1), static_cast<int>(w2),
                          static_cast<int>(w3));
  };
  __m128i a[Q];     // the pixels each register rebuilt last
  __m128i c[Q];     // the pixels above them
  __m128i next[Q];  // the filtered bytes of the pixels it rebuilds next
  for (size_t m = 0; m < Q; ++m) {
    a[m] = c[m] = _mm_setzero_si128();
    const size_t j = 4 * m;
    // As at step j, where the register starts: row j + k at pixel -k.
    next[m] = words(filteredAt(j, 0), filteredAt(j + 1, -1), filteredAt(j + 2, -2),
                    filteredAt(j + 3, -3));
  }
  // As in unfilterPaethRows: pixel p is fast when the four bytes from the
  // next pixel on lie in the row.
  const size_t fast = n < 4 ? 0 : std::min(pixels - 1, (n - 4) / B);
  // Register M at step t. kFast: every row's pixel is fast at this step.
  auto rebuild = [&]<size_t M, bool kFast>(std::integral_constant<size_t, M>,
                                           std::bool_constant<kFast>, size_t t) {
    constexpr size_t j = 4 * M;
    // No row of the register at a pixel: the first has not started, or
    // the last has ended.
    if (!kFast && (pos(t, j) < 0 || pos(t, j + 3) >= static_cast<std::ptrdiff_t>(pixels))) {
      return;
    }
    const __m128i d = next[M];
    if (kFast) {
      auto at = [&](size_t k) { return load32(rowAt(j + k) + (t - j - k + 1) * B); };
      next[M] = words(at(0), at(1), at(2), at(3));
    } else {
      auto at = [&](size_t k) { return filteredAt(j + k, pos(t, j + k) + 1); };
      next[M] = words(at(0), at(1), at(2), at(3));
    }
    __m128i below;
    if constexpr (M == 0) {
      const size_t i = t * B;
      uint32_t above;
      if (kFast) {
        above = load32(up + i);
      } else {
        above = t >= pixels ? 0 : i + 4 <= n ? load32(up + i) : loadNarrow32<B>(up + i);
      }
      below = _mm_cvtsi32_si128(static_cast<int>(above));
    } else {
      below = _mm_srli_si128(a[M - 1], 12);
    }
    const __m128i b = _mm_or_si128(_mm_slli_si128(a[M], 4), below);
    const __m128i rebuilt = paethRebuiltBytes(d, a[M], b, c[M]);
    a[M] = rebuilt;
    c[M] = b;
    auto store = [&](size_t k, uint32_t w) {
      const std::ptrdiff_t p = pos(t, j + k);
      if (kFast && B >= 2) {
        // The word runs into the next pixel, already read; with one-byte
        // pixels it would run into three, two of them still to be read.
        std::memcpy(rowAt(j + k) + static_cast<size_t>(p) * B, &w, 4);
      } else if (kFast) {
        rowAt(j + k)[p] = static_cast<uint8_t>(w);
      } else if (p >= 0 && static_cast<size_t>(p) < pixels) {
        uint8_t* o = rowAt(j + k) + static_cast<size_t>(p) * B;
        for (size_t q = 0; q < B; ++q) o[q] = static_cast<uint8_t>(w >> (8 * q));
      }
    };
    store(0, static_cast<uint32_t>(_mm_cvtsi128_si32(rebuilt)));
    store(1, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rebuilt, 4))));
    store(2, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rebuilt, 8))));
    store(3, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rebuilt, 12))));
  };
  // From the last register down: register m reads a[m - 1] before
  // register m - 1 moves on.
  auto step = [&]<bool kFast>(std::bool_constant<kFast> f, size_t t) {
    [&]<size_t... M>(std::index_sequence<M...>) {
      (rebuild(std::integral_constant<size_t, Q - 1 - M>{}, f, t), ...);
    }(std::make_index_sequence<Q>{});
  };
  size_t t = 0;
  for (; t < K - 1 && t < pixels + K - 1; ++t) step(std::false_type{}, t);
  for (; t < fast; ++t) step(std::true_type{}, t);
  for (; t < pixels + K - 1; ++t) step(std::false_type{}, t);
  for (size_t j = 0; j < K; ++j) {
    uint8_t* row = rowAt(j);
    unfilterAnyWidth<FilterType::kPaeth, true>(row, j == 0 ? up : row - stride, pixels * B, n, B);
  }
}

// The pixel widths unfilterPaethRows is made for: all that PNG has.
constexpr bool pixelsInLanes(size_t bpp) {
  return bpp == 1 || bpp == 2 || bpp == 3 || bpp == 4 || bpp == 6 || bpp == 8;
}

template <size_t K>
void unfilterPaethRowsOf(size_t bpp, uint8_t* x, const uint8_t* up, size_t stride, size_t n) {
  switch (bpp) {
    case 1: return unfilterPaethRows<1, K>(x, up, stride, n);
    case 2: return unfilterPaethRows<2, K>(x, up, stride, n);
    case 3: return unfilterPaethRows<3, K>(x, up, stride, n);
    case 4: return unfilterPaethRows<4, K>(x, up, stride, n);
    case 6: return unfilterPaethRows<6, K>(x, up, stride, n);
    default: return unfilterPaethRows<8, K>(x, up, stride, n);
  }
}
template <size_t Q>
void unfilterPaethQuadsOf(size_t bpp, uint8_t* x, const uint8_t* up, size_t stride, size_t n) {
  switch (bpp) {
    case 1: return unfilterPaethQuads<1, Q>(x, up, stride, n);
    case 2: return unfilterPaethQuads<2, Q>(x, up, stride, n);
    case 3: return unfilterPaethQuads<3, Q>(x, up, stride, n);
    default: return unfilterPaethQuads<4, Q>(x, up, stride, n);
  }
}
#endif

// Undoing a filter: Sub, Average and Paeth each need the byte rebuilt bpp
// places to the left. Keeping the last pixel rebuilt (a) and the pixel above
// it (c) in locals, one per byte of a pixel, spares the loop a store-to-load
// round trip through the row on that chain; with B fixed the inner loop is
// unrolled and the locals live in registers.
template <size_t B, FilterType T, bool kUp>
inline void unfilterRow(uint8_t* x, const uint8_t* up, size_t n) {
#if defined(__x86_64__)
  if constexpr (T == FilterType::kPaeth && kUp && pixelsInLanes(B)) {
    return unfilterPaethRows<B, 1>(x, up, 0, n);
  }
#endif
  std::array<uint8_t, B> a{};
  std::array<uint8_t, B> c{};
  size_t i = 0;
  for (; i + B <= n; i += B) {
    for (size_t k = 0; k < B; ++k) {
      const uint8_t b = kUp ? up[i + k] : 0;
      uint8_t v = x[i + k];
      if constexpr (T == FilterType::kSub) {
        v = static_cast<uint8_t>(v + a[k]);
      } else if constexpr (T == FilterType::kAverage) {
        v = static_cast<uint8_t>(v + ((a[k] + b) >> 1));
      } else {
        v = static_cast<uint8_t>(v + paeth(a[k], b, c[k]));
      }
      x[i + k] = v;
      a[k] = v;
      c[k] = b;
    }
  }
  unfilterAnyWidth<T, kUp>(x, up, i, n, B);
}

template <FilterType T, bool kUp>
void unfilterDependent(uint8_t* x, const uint8_t* up, size_t n, size_t bpp) {
  switch (bpp) {
    case 1: return unfilterRow<1, T, kUp>(x, up, n);
    case 2: return unfilterRow<2, T, kUp>(x, up, n);
    case 3: return unfilterRow<3, T, kUp>(x, up, n);
    case 4: return unfilterRow<4, T, kUp>(x, up, n);
    case 6: return unfilterRow<6, T, kUp>(x, up, n);
    case 8: return unfilterRow<8, T, kUp>(x, up, n);
    default: return unfilterAnyWidth<T, kUp>(x, up, 0, n, bpp);
  }
}

// Undoes T on a row with a row above, or TFirst on the first row (up null).
template <FilterType T, FilterType TFirst>
void unfilterWithOrWithoutUp(uint8_t* x, const uint8_t* up, size_t n, size_t bpp) {
  if (up) {
    unfilterDependent<T, true>(x, up, n, bpp);
  } else {
    unfilterDependent<TFirst, false>(x, nullptr, n, bpp);
  }
}

}  // namespace

uint8_t PaethPredictor(uint8_t a, uint8_t b, uint8_t c) { return paeth(a, b, c); }

void ApplyFilter(FilterType type, std::span<const uint8_t> row, std::span<const uint8_t> prev,
                 size_t bpp, std::span<uint8_t> out) {
  if (type == FilterType::kNone) {
    std::copy(row.begin(), row.end(), out.begin());
    return;
  }
  const uint8_t* x = row.data();
  const uint8_t* up = prev.empty() ? nullptr : prev.data();
  uint8_t* o = out.data();
  const Window w = zeroOutsideWindow(x, up, row.size(), bpp, o);
  filterWindow(type, x, up, w, bpp, o);
}

KOCH_PNG_CLONES("avx2")
std::array<uint64_t, 5> FilterCosts(std::span<const uint8_t> row, std::span<const uint8_t> prev,
                                    size_t bpp) {
  const uint8_t* x = row.data();
  const uint8_t* up = prev.empty() ? nullptr : prev.data();
  return windowCosts<false>(x, up, nonZeroWindow(x, up, row.size(), bpp), bpp, nullptr);
}

KOCH_PNG_CLONES("avx2")
FilterType FilterRow(std::span<const uint8_t> row, std::span<const uint8_t> prev, size_t bpp,
                     std::span<uint8_t> out) {
  const uint8_t* x = row.data();
  const uint8_t* up = prev.empty() ? nullptr : prev.data();
  uint8_t* o = out.data();
  const Window w = zeroOutsideWindow(x, up, row.size(), bpp, o);
  // A row the same as the one above costs nothing with Up, which is tried
  // first and which no later filter beats without a smaller cost. Of the
  // 324 rows of the Koch canvas that are not all zero, 85 are; a photo's
  // rows differ in their first bytes.
  if (up && std::memcmp(x + w.From, up + w.From, w.To - w.From) == 0) {
    std::fill(o + w.From, o + w.To, uint8_t{0});
    return FilterType::kUp;
  }
  const FilterType t = chosen(windowCosts<true>(x, up, w, bpp, o));
  if (t != FilterType::kPaeth) filterWindow(t, x, up, w, bpp, o);
  return t;
}

FilterType ChooseFilter(std::span<const uint8_t> row, std::span<const uint8_t> prev, size_t bpp) {
  return chosen(FilterCosts(row, prev, bpp));
}

bool Unfilter(uint8_t type, std::span<uint8_t> row, std::span<const uint8_t> prev, size_t bpp) {
  if (!prev.empty() && prev.size() != row.size()) return false;
  uint8_t* x = row.data();
  const uint8_t* up = prev.empty() ? nullptr : prev.data();
  const size_t n = row.size();
  switch (static_cast<FilterType>(type)) {
    case FilterType::kNone:
      return true;
    case FilterType::kSub:
      unfilterDependent<FilterType::kSub, false>(x, nullptr, n, bpp);
      return true;
    case FilterType::kUp:
      if (up) {
        for (size_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
      }
      return true;
    case FilterType::kAverage:
      unfilterWithOrWithoutUp<FilterType::kAverage, FilterType::kAverage>(x, up, n, bpp);
      return true;
    case FilterType::kPaeth:
      // With the row above all zero the predictor is always a: Sub.
      unfilterWithOrWithoutUp<FilterType::kPaeth, FilterType::kSub>(x, up, n, bpp);
      return true;
  }
  return false;
}

// AVX2 for its three-operand forms of the same SSE4.1 steps, which spare
// the register copies: a third of the instructions of unfilterPaethRows.
KOCH_PNG_CLONES("avx2", "sse4.1")
bool UnfilterRows(std::span<uint8_t> data, size_t line, std::span<const uint8_t> prev,
                  size_t bpp) {
  if (!prev.empty() && prev.size() != line) return false;
  const size_t stride = line + 1;
  const size_t rows = data.size() / stride;
  for (size_t y = 0; y < rows;) {
    uint8_t* const row = data.data() + y * stride;
    size_t run = 1;
#if defined(__x86_64__)
    // Four chains of pixels in registers of their own need more than the
    // 16 vector registers; pixels of up to four bytes go four rows to a
    // register, up to three registers at a time. Three keep more chains in
    // flight than two, a step of each being some ten instructions one after
    // another: UnfilterRows' share of the cycles of neve.png's decoding and
    // encoding, against the inflater's, 0.55 with three, 0.70 with two and
    // 0.71 with four (perf, one run each), 0.89 with the 16-bit lanes of
    // two rows to a register before.
    const size_t most = bpp <= 4 ? 12 : 3;
    if (!prev.empty() && row[0] == static_cast<uint8_t>(FilterType::kPaeth) &&
        pixelsInLanes(bpp)) {
      while (run < most && y + run < rows &&
             row[run * stride] == static_cast<uint8_t>(FilterType::kPaeth)) {
        ++run;
      }
      if (run == 12) {
        unfilterPaethQuadsOf<3>(bpp, row + 1, prev.data(), stride, line);
      } else if (run >= 8) {
        run = 8;
        unfilterPaethQuadsOf<2>(bpp, row + 1, prev.data(), stride, line);
      } else if (run >= 4) {
        run = 4;
        unfilterPaethQuadsOf<1>(bpp, row + 1, prev.data(), stride, line);
      } else if (run == 3) {
        unfilterPaethRowsOf<3>(bpp, row + 1, prev.data(), stride, line);
      } else if (run == 2) {
        unfilterPaethRowsOf<2>(bpp, row + 1, prev.data(), stride, line);
      } else {
        unfilterPaethRowsOf<1>(bpp, row + 1, prev.data(), stride, line);
      }
    } else if (!Unfilter(row[0], {row + 1, line}, prev, bpp)) {
      return false;
    }
#else
    if (!Unfilter(row[0], {row + 1, line}, prev, bpp)) return false;
#endif
    prev = {row + 1 + (run - 1) * stride, line};
    y += run;
  }
  return true;
}

}  // namespace png
