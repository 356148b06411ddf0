#include "png/encode.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "png/bytes.h"
#include "png/chunk.h"
#include "png/clones.h"
#include "png/filter.h"
#include "png/header.h"

namespace png {
namespace {

using image::Kind;

constexpr size_t kMaxIdatLength = 32768;
constexpr int kDeflateLevel = 6;
constexpr size_t kMaxPalette = 256;

// The shape of the image data.
struct Format {
  Header Head;
  size_t Bpp = 0;         // bytes of a complete pixel, 1 below 8 bits a pixel
  size_t RowBytes = 0;    // bytes of one row, without its filter byte
  bool Adaptive = true;   // choose a filter per row, else None throughout
};

// The format of a picture of bounds r written as `colour` at `depth`, once
// its header passes the rules every header follows.
struct Started {
  Error Err = Error::kOk;
  Format Value;
};
Started start(const image::Rectangle& r, ColourType colour, uint8_t depth, bool adaptive) {
  if (!ValidDimension(r.Width()) || !ValidDimension(r.Height())) return {.Err = Error::kBadSize};
  Format f;
  f.Head = {.Width = static_cast<uint32_t>(r.Width()),
            .Height = static_cast<uint32_t>(r.Height()),
            .BitDepth = depth,
            .Colour = colour};
  if (const Error e = CheckHeader(f.Head); e != Error::kOk) return {.Err = e};
  f.Bpp = f.Head.FilterBpp();
  f.RowBytes = f.Head.RowBytes(f.Head.Width);
  f.Adaptive = adaptive;
  return {.Value = f};
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The compressor and the two large buffers of one encoding. They are made
// for each encoding and given back after it: the allocator keeps freed
// blocks of this size for the next request, on whichever thread it runs,
// where a set kept by each thread would hold one picture's worth for every
// thread that ever encoded.
class Scratch {
 public:
  libdeflate_compressor* Compressor() {
    if (!compressor_) compressor_.reset(libdeflate_alloc_compressor(kDeflateLevel));
    return compressor_.get();
  }
  uint8_t* Filtered(size_t n) { return grow(filtered_, filtered_size_, n); }
  uint8_t* Compressed(size_t n) { return grow(compressed_, compressed_size_, n); }

 private:
  static uint8_t* grow(std::unique_ptr<uint8_t[]>& p, size_t& size, size_t n) {
    if (size < n) {
      p.reset();
      p = std::make_unique_for_overwrite<uint8_t[]>(n);
      size = n;
    }
    return p.get();
  }

  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor_;
  std::unique_ptr<uint8_t[]> filtered_;
  size_t filtered_size_ = 0;
  std::unique_ptr<uint8_t[]> compressed_;
  size_t compressed_size_ = 0;
};

// Filters every row into one buffer, compresses it as one zlib stream and
// writes the chunks. rowAt(y, buf) gives row y in PNG byte order, either as
// a view of the picture or written into buf (RowBytes long).
template <class RowAt>
Error encodeRows(const Format& f, std::span<const uint8_t> plte, std::span<const uint8_t> trns,
                 RowAt rowAt, ByteSink& out) {
  // The filtered data is no larger than the picture plus a byte per row, so
  // these sizes cannot overflow.
  const size_t line = f.RowBytes + 1;
  const size_t total = line * f.Head.Height;
  Scratch scratch;
  uint8_t* const data = scratch.Filtered(total);
  // Two row buffers, as rowAt may write row y while row y - 1 is still the
  // one above.
  std::array<std::vector<uint8_t>, 2> bufs;
  std::span<const uint8_t> prev;
  for (uint32_t y = 0; y < f.Head.Height; ++y) {
    const std::span<const uint8_t> row = rowAt(y, bufs[y & 1]);
    uint8_t* dst = data + y * line;
    const std::span<uint8_t> filtered(dst + 1, f.RowBytes);
    FilterType t = FilterType::kNone;
    if (f.Adaptive) {
      t = FilterRow(row, prev, f.Bpp, filtered);
    } else {
      std::copy(row.begin(), row.end(), filtered.begin());
    }
    dst[0] = static_cast<uint8_t>(t);
    prev = row;
  }

  libdeflate_compressor* c = scratch.Compressor();
  if (c == nullptr) return Error::kDeflate;
  const size_t bound = libdeflate_zlib_compress_bound(c, total);
  uint8_t* const z = scratch.Compressed(bound);
  const size_t zn = libdeflate_zlib_compress(c, data, total, z, bound);
  if (zn == 0) return Error::kDeflate;

  if (!out.Write(kSignature)) return Error::kWriteFailed;
  if (Error e = WriteChunk(out, kIhdr, HeaderBytes(f.Head)); e != Error::kOk) return e;
  if (!plte.empty()) {
    if (Error e = WriteChunk(out, kPlte, plte); e != Error::kOk) return e;
  }
  if (!trns.empty()) {
    if (Error e = WriteChunk(out, kTrns, trns); e != Error::kOk) return e;
  }
  for (size_t at = 0; at < zn; at += kMaxIdatLength) {
    const size_t n = std::min(kMaxIdatLength, zn - at);
    if (Error e = WriteChunk(out, kIdat, {z + at, n}); e != Error::kOk) return e;
  }
  return WriteChunk(out, kIend, {});
}

// True when every pixel's alpha, the last sample of each pixel, is full.
// A row is ANDed eight bytes at a time, each word holding whole pixels
// (one of 8 bytes, two of 4), without early exit, which vectorises; the
// alpha bytes of the result tell. The first row with a transparent pixel
// ends the search.
template <Kind K>
bool opaque(const image::Picture<K>& p) {
  constexpr size_t kPixel = image::Picture<K>::kBytesPerPixel;
  static_assert(kPixel == 4 || kPixel == 8);
  const image::Rectangle& r = p.Bounds();
  for (int64_t y = r.Y0; y < r.Y1; ++y) {
    const std::span<const uint8_t> row = p.Row(y);
    uint64_t all = ~uint64_t{0};
    size_t i = 0;
    for (; i + 8 <= row.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, row.data() + i, 8);
      all &= w;
    }
    std::array<uint8_t, 8> bytes;
    std::memcpy(bytes.data(), &all, 8);
    if (i < row.size()) {  // the last pixel of an odd count of 4-byte pixels
      for (size_t k = 0; k < 4; ++k) bytes[k] &= row[i + k];
    }
    const bool full = kPixel == 4 ? (bytes[3] & bytes[7]) == 0xFF : (bytes[6] & bytes[7]) == 0xFF;
    if (!full) return false;
  }
  return true;
}

// R G B A to R G B, each sample `kSample` bytes.
template <size_t kSample>
void dropAlpha(std::span<const uint8_t> in, std::span<uint8_t> out) {
  constexpr size_t kIn = 4 * kSample;
  constexpr size_t kOut = 3 * kSample;
  const uint8_t* s = in.data();
  uint8_t* d = out.data();
  const size_t n = in.size() / kIn;
  if (n == 0) return;
  // Each pixel but the last is copied whole, one load and one store; its
  // alpha lands where the next pixel's red goes and is overwritten by it.
  for (size_t i = 0; i + 1 < n; ++i) std::memcpy(d + i * kOut, s + i * kIn, kIn);
  std::memcpy(d + (n - 1) * kOut, s + (n - 1) * kIn, kOut);
}

// R G B A to R G B, 8 bits a sample. Four pixels at a time: sixteen bytes
// gathered into twelve (one shuffle with SSSE3) and stored as sixteen,
// whose last four the next store writes again, while the sixteen stay in
// the row; the last pixels as dropAlpha does them.
KOCH_PNG_CLONES("ssse3")
void dropAlpha8(std::span<const uint8_t> in, std::span<uint8_t> out) {
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  const size_t n = in.size() / 4;
  size_t i = 0;
  for (; i + 6 <= n; i += 4) {
    Bytes16 v;
    std::memcpy(&v, in.data() + 4 * i, 16);
    const Bytes16 rgb =
        __builtin_shufflevector(v, v, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0);
    std::memcpy(out.data() + 3 * i, &rgb, 16);
  }
  dropAlpha<1>(in.subspan(4 * i), out.subspan(3 * i));
}

// True when premultiplied 8-bit pixels read the same with straight alpha:
// each is opaque or all zero. Each pixel is read as one 32-bit word and
// none ends the loop early, so that it vectorises; most rows of a drawing
// on a transparent canvas pass. Eight pixels a step with AVX2.
KOCH_PNG_CLONES("avx2")
bool alreadyStraight8(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  if constexpr (std::endian::native == std::endian::little) {
    // Alpha is the word's top byte. Less one, a zero word wraps to the
    // largest and an opaque one stays at 0xFEFFFFFF or more; every other
    // word falls below: one subtraction and one minimum a pixel.
    uint32_t least = UINT32_MAX;
    for (size_t i = 0; i < in.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, p + i, 4);
      least = std::min(least, w - 1u);
    }
    return least >= 0xFEFFFFFFu;
  } else {
    constexpr std::array<uint8_t, 4> kAlphaBytes = {0, 0, 0, 0xFF};
    uint32_t alpha;
    std::memcpy(&alpha, kAlphaBytes.data(), 4);
    uint32_t bad = 0;
    for (size_t i = 0; i < in.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, p + i, 4);
      bad |= static_cast<uint32_t>(w != 0 && (w & alpha) != alpha);
    }
    return bad == 0;
  }
}

// Premultiplied R G B A to straight alpha, 8 bits a sample.
void unpremultiply8(std::span<const uint8_t> in, std::span<uint8_t> out) {
  for (size_t i = 0; i < in.size(); i += 4) {
    const uint8_t a = in[i + 3];
    if (a == 0xFF) {
      std::copy(&in[i], &in[i] + 4, &out[i]);
    } else if (a == 0) {
      std::fill(&out[i], &out[i] + 4, uint8_t{0});
    } else {
      auto wide = [a](uint8_t v) { return static_cast<uint16_t>(std::min(v, a) * 0x101); };
      const image::Straight16 s = image::Unpremultiply16(
          {wide(in[i]), wide(in[i + 1]), wide(in[i + 2]), static_cast<uint16_t>(a * 0x101)});
      out[i] = static_cast<uint8_t>(s.R >> 8);
      out[i + 1] = static_cast<uint8_t>(s.G >> 8);
      out[i + 2] = static_cast<uint8_t>(s.B >> 8);
      out[i + 3] = a;
    }
  }
}

// Premultiplied R G B A to straight alpha, 16 bits a sample.
void unpremultiply16(std::span<const uint8_t> in, std::span<uint8_t> out) {
  for (size_t i = 0; i < in.size(); i += 8) {
    const uint16_t a = Load16(&in[i + 6]);
    auto channel = [&](size_t k) { return std::min(Load16(&in[i + k]), a); };
    const image::Straight16 s = image::Unpremultiply16({channel(0), channel(2), channel(4), a});
    Store16(&out[i], s.R);
    Store16(&out[i + 2], s.G);
    Store16(&out[i + 4], s.B);
    Store16(&out[i + 6], s.A);
  }
}

template <Kind K>
Error encodePicture(const image::Picture<K>& p, ByteSink& out) {
  const image::Rectangle& r = p.Bounds();
  constexpr size_t kPixel = image::Picture<K>::kBytesPerPixel;
  auto direct = [&](uint32_t y, std::vector<uint8_t>&) { return p.Row(r.Y0 + y); };

  if constexpr (K == Kind::kGray8 || K == Kind::kGray16) {
    const Started s = start(r, ColourType::kGrey, kPixel == 1 ? 8 : 16, true);
    if (s.Err != Error::kOk) return s.Err;
    return encodeRows(s.Value, {}, {}, direct, out);
  } else if constexpr (K == Kind::kRgb8 || K == Kind::kRgb16) {
    const Started s = start(r, ColourType::kTruecolour, kPixel == 3 ? 8 : 16, true);
    if (s.Err != Error::kOk) return s.Err;
    return encodeRows(s.Value, {}, {}, direct, out);
  } else {
    constexpr size_t kSample = kPixel / 4;
    constexpr bool kPremultiplied = K == Kind::kRgba8 || K == Kind::kRgba16;
    constexpr auto kDepth = static_cast<uint8_t>(8 * kSample);
    if (opaque(p)) {
      const Started s = start(r, ColourType::kTruecolour, kDepth, true);
      if (s.Err != Error::kOk) return s.Err;
      const Format& f = s.Value;
      return encodeRows(
          f, {}, {},
          [&](uint32_t y, std::vector<uint8_t>& buf) -> std::span<const uint8_t> {
            buf.resize(f.RowBytes);
            if constexpr (kSample == 1) {
              dropAlpha8(p.Row(r.Y0 + y), buf);
            } else {
              dropAlpha<kSample>(p.Row(r.Y0 + y), buf);
            }
            return buf;
          },
          out);
    }
    const Started s = start(r, ColourType::kTruecolourAlpha, kDepth, true);
    if (s.Err != Error::kOk) return s.Err;
    const Format& f = s.Value;
    if constexpr (!kPremultiplied) {
      return encodeRows(f, {}, {}, direct, out);
    } else {
      return encodeRows(
          f, {}, {},
          [&](uint32_t y, std::vector<uint8_t>& buf) -> std::span<const uint8_t> {
            const std::span<const uint8_t> in = p.Row(r.Y0 + y);
            if constexpr (kSample == 1) {
              if (alreadyStraight8(in)) return in;
              buf.resize(f.RowBytes);
              unpremultiply8(in, buf);
            } else {
              buf.resize(f.RowBytes);
              unpremultiply16(in, buf);
            }
            return buf;
          },
          out);
    }
  }
}

// Packs 8-bit indices into `depth`-bit fields, the first pixel in the
// highest bits of each byte, the last byte padded with zero bits.
void pack(std::span<const uint8_t> in, unsigned depth, std::span<uint8_t> out) {
  const unsigned per = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  std::fill(out.begin(), out.end(), uint8_t{0});
  for (size_t x = 0; x < in.size(); ++x) {
    const unsigned shift = 8 - depth * (static_cast<unsigned>(x % per) + 1);
    out[x / per] = static_cast<uint8_t>(out[x / per] | (in[x] & mask) << shift);
  }
}

}  // namespace

Error Encode(const image::Gray8Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Gray16Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Rgb8Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Rgb16Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Rgba8Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Rgba16Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Nrgba8Image& p, ByteSink& out) { return encodePicture(p, out); }
Error Encode(const image::Nrgba16Image& p, ByteSink& out) { return encodePicture(p, out); }

Error Encode(const image::PalettedImage& p, ByteSink& out) {
  const image::Rectangle& r = p.Bounds();
  if (!ValidDimension(r.Width()) || !ValidDimension(r.Height())) return Error::kBadSize;
  const std::vector<image::Nrgba8>& palette = p.Palette();
  if (palette.empty() || palette.size() > kMaxPalette) return Error::kBadPalette;

  const uint8_t depth =
      palette.size() <= 2 ? 1 : palette.size() <= 4 ? 2 : palette.size() <= 16 ? 4 : 8;
  const Started s = start(r, ColourType::kIndexed, depth, false);
  if (s.Err != Error::kOk) return s.Err;
  const Format& f = s.Value;

  // PLTE: R G B per entry. tRNS: the alphas of entries 0 to the last one
  // that is not opaque; absent when all are.
  std::vector<uint8_t> plte;
  std::vector<uint8_t> trns;
  plte.reserve(3 * palette.size());
  for (const image::Nrgba8& e : palette) {
    plte.insert(plte.end(), {e.R, e.G, e.B});
    trns.push_back(e.A);
  }
  while (!trns.empty() && trns.back() == 0xFF) trns.pop_back();

  if (depth == 8) {
    return encodeRows(
        f, plte, trns, [&](uint32_t y, std::vector<uint8_t>&) { return p.Row(r.Y0 + y); }, out);
  }
  return encodeRows(
      f, plte, trns,
      [&](uint32_t y, std::vector<uint8_t>& buf) -> std::span<const uint8_t> {
        buf.resize(f.RowBytes);
        pack(p.Row(r.Y0 + y), depth, buf);
        return buf;
      },
      out);
}

size_t EncodeBytes(image::Kind kind, const image::Rectangle& bounds) {
  // The compressor's own tables, measured at level 6 as some 660 KiB.
  constexpr size_t kCompressorBytes = size_t{1} << 20;
  const std::optional<size_t> pixels = image::PixelBytes(kind, bounds);
  if (!pixels || bounds.Empty()) return pixels ? kCompressorBytes : SIZE_MAX;
  // Rows as written are never longer than the picture's (RGB from RGBA,
  // packed indices), plus the filter byte.
  const auto height = static_cast<size_t>(bounds.Height());
  const size_t row = *pixels / height;
  if (*pixels > SIZE_MAX / 4 - height) return SIZE_MAX;
  const size_t filtered = *pixels + height;
  const size_t compressed = libdeflate_zlib_compress_bound(nullptr, filtered);
  if (compressed > SIZE_MAX / 2 - filtered) return SIZE_MAX;
  return filtered + compressed + 3 * row + kCompressorBytes;
}

Error Encode(const image::AnyPicture& p, ByteSink& out) {
  return std::visit([&out](const auto& picture) { return Encode(picture, out); }, p);
}

}  // namespace png
