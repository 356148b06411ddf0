#include "png/filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace png {
namespace {

// Costs are summed in blocks so that the inner loops stay simple enough to
// vectorise; the running total is compared with the bound once per block.
constexpr size_t kBlock = 256;

inline uint32_t absSigned(uint8_t v) {
  return static_cast<uint32_t>(std::abs(static_cast<int>(static_cast<int8_t>(v))));
}

inline uint8_t paeth(int a, int b, int c) {
  // |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |a + b - 2c| for p = a + b - c.
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int r = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
  return static_cast<uint8_t>(r);
}

// The filtered byte at i, given the raw neighbours.
template <FilterType T>
inline uint8_t filtered(uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
  if constexpr (T == FilterType::kNone) {
    return x;
  } else if constexpr (T == FilterType::kSub) {
    return static_cast<uint8_t>(x - a);
  } else if constexpr (T == FilterType::kUp) {
    return static_cast<uint8_t>(x - b);
  } else if constexpr (T == FilterType::kAverage) {
    return static_cast<uint8_t>(x - ((a + b) >> 1));
  } else {
    return static_cast<uint8_t>(x - paeth(a, b, c));
  }
}

// Calls sink.Put(i, filtered byte) for i in [from, to); stops early when
// sink.Continue() returns false after a block. `up` is the previous row or
// null for zeros.
template <FilterType T, class Sink>
inline void walk(const uint8_t* x, const uint8_t* up, size_t from, size_t to, size_t bpp,
                 Sink&& sink) {
  const size_t head = std::min(bpp, to);
  for (size_t i = from; i < head; ++i) {
    const uint8_t b = up ? up[i] : 0;
    sink.Put(i, filtered<T>(x[i], 0, b, 0));
  }
  for (size_t start = std::max(head, from); start < to; start += kBlock) {
    const size_t end = std::min(to, start + kBlock);
    if (up) {
      for (size_t i = start; i < end; ++i) {
        sink.Put(i, filtered<T>(x[i], x[i - bpp], up[i], up[i - bpp]));
      }
    } else {
      for (size_t i = start; i < end; ++i) sink.Put(i, filtered<T>(x[i], x[i - bpp], 0, 0));
    }
    if (!sink.Continue()) return;
  }
}

// Every filter turns a byte whose own, left, upper and upper-left neighbours
// are all zero into zero. Outside [From, To) that holds for all five, so
// costs and filtered bytes need only be worked out inside.
struct Window {
  size_t From = 0;
  size_t To = 0;
};

// Whether bytes [i, i + 8) of x or up hold anything but zero.
inline bool nonZero8(const uint8_t* x, const uint8_t* up, size_t i) {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, x + i, 8);
  if (up) std::memcpy(&b, up + i, 8);
  return (a | b) != 0;
}

Window nonZeroWindow(const uint8_t* x, const uint8_t* up, size_t n, size_t bpp) {
  auto nonZero = [&](size_t i) { return (x[i] | (up ? up[i] : 0)) != 0; };
  size_t lo = 0;
  while (lo + 8 <= n && !nonZero8(x, up, lo)) lo += 8;
  while (lo < n && !nonZero(lo)) ++lo;
  if (lo == n) return {n, n};
  size_t hi = n;
  while (hi >= lo + 8 && !nonZero8(x, up, hi - 8)) hi -= 8;
  while (!nonZero(hi - 1)) --hi;
  return {lo, std::min(n, hi + bpp)};
}

// Sums the costs, giving up once the sum reaches `bound`.
struct CostSink {
  uint64_t bound;
  uint64_t sum = 0;
  uint32_t block = 0;
  void Put(size_t, uint8_t v) { block += absSigned(v); }
  bool Continue() {
    sum += block;
    block = 0;
    return sum < bound;
  }
};

struct StoreSink {
  uint8_t* out;
  void Put(size_t i, uint8_t v) { out[i] = v; }
  static bool Continue() { return true; }
};

template <FilterType T>
uint64_t cost(const uint8_t* x, const uint8_t* up, Window w, size_t bpp, uint64_t bound) {
  CostSink s{bound};
  walk<T>(x, up, w.From, w.To, bpp, s);
  return s.sum + s.block;
}

template <FilterType T>
void store(const uint8_t* x, const uint8_t* up, Window w, size_t bpp, uint8_t* out) {
  walk<T>(x, up, w.From, w.To, bpp, StoreSink{out});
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
  const Window w = nonZeroWindow(x, up, row.size(), bpp);
  uint8_t* o = out.data();
  std::fill(o, o + w.From, uint8_t{0});
  std::fill(o + w.To, o + row.size(), uint8_t{0});
  switch (type) {
    case FilterType::kNone: return;
    case FilterType::kSub: store<FilterType::kSub>(x, up, w, bpp, o); return;
    case FilterType::kUp: store<FilterType::kUp>(x, up, w, bpp, o); return;
    case FilterType::kAverage: store<FilterType::kAverage>(x, up, w, bpp, o); return;
    case FilterType::kPaeth: store<FilterType::kPaeth>(x, up, w, bpp, o); return;
  }
}

FilterType ChooseFilter(std::span<const uint8_t> row, std::span<const uint8_t> prev, size_t bpp) {
  const uint8_t* x = row.data();
  const uint8_t* up = prev.empty() ? nullptr : prev.data();
  const Window w = nonZeroWindow(x, up, row.size(), bpp);

  FilterType best = FilterType::kUp;
  uint64_t least = cost<FilterType::kUp>(x, up, w, bpp, UINT64_MAX);
  // Each later candidate must come in strictly below `least`; a sum of zero
  // cannot be beaten, so the search ends there.
  auto consider = [&](FilterType t, uint64_t c) {
    if (c < least) {
      least = c;
      best = t;
    }
    return least != 0;
  };
  if (least == 0) return best;
  if (!consider(FilterType::kPaeth, cost<FilterType::kPaeth>(x, up, w, bpp, least))) return best;
  if (!consider(FilterType::kNone, cost<FilterType::kNone>(x, up, w, bpp, least))) return best;
  if (!consider(FilterType::kSub, cost<FilterType::kSub>(x, up, w, bpp, least))) return best;
  consider(FilterType::kAverage, cost<FilterType::kAverage>(x, up, w, bpp, least));
  return best;
}

bool Unfilter(uint8_t type, std::span<uint8_t> row, std::span<const uint8_t> prev, size_t bpp) {
  if (!prev.empty() && prev.size() != row.size()) return false;
  uint8_t* x = row.data();
  const uint8_t* up = prev.empty() ? nullptr : prev.data();
  const size_t n = row.size();
  const size_t head = std::min(bpp, n);
  switch (static_cast<FilterType>(type)) {
    case FilterType::kNone:
      return true;
    case FilterType::kSub:
      for (size_t i = bpp; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - bpp]);
      return true;
    case FilterType::kUp:
      if (up) {
        for (size_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
      }
      return true;
    case FilterType::kAverage:
      if (up) {
        for (size_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + (up[i] >> 1));
        for (size_t i = head; i < n; ++i) {
          x[i] = static_cast<uint8_t>(x[i] + ((x[i - bpp] + up[i]) >> 1));
        }
      } else {
        for (size_t i = head; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + (x[i - bpp] >> 1));
      }
      return true;
    case FilterType::kPaeth:
      if (up) {
        for (size_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
        for (size_t i = head; i < n; ++i) {
          x[i] = static_cast<uint8_t>(x[i] + paeth(x[i - bpp], up[i], up[i - bpp]));
        }
      } else {
        // With the row above all zero the predictor is always a.
        for (size_t i = head; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - bpp]);
      }
      return true;
  }
  return false;
}

}  // namespace png
