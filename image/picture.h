#ifndef IMAGE_PICTURE_H_
#define IMAGE_PICTURE_H_

// In-memory pictures. Every kind keeps its pixels row by row from the top,
// each row Stride() bytes, each pixel kBytesPerPixel bytes; 16-bit samples
// are stored big-endian, the byte order of PNG rows.
//
//   kind      pixel bytes                       alpha
//   kGray8    Y                                 opaque
//   kGray16   Y Y                               opaque
//   kRgb8     R G B                             opaque
//   kRgb16    RR GG BB                          opaque
//   kRgba8    R G B A                           premultiplied (the canvas)
//   kRgba16   RR GG BB AA                       premultiplied
//   kNrgba8   R G B A                           straight
//   kNrgba16  RR GG BB AA                       straight
//   kPaletted I (index into the palette)        straight, per entry

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "image/color.h"
#include "image/geometry.h"

namespace image {

enum class Kind : uint8_t {
  kGray8,
  kGray16,
  kRgb8,
  kRgb16,
  kRgba8,
  kRgba16,
  kNrgba8,
  kNrgba16,
  kPaletted
};

constexpr int BytesPerPixel(Kind k) {
  switch (k) {
    case Kind::kGray8:
    case Kind::kPaletted:
      return 1;
    case Kind::kGray16:
      return 2;
    case Kind::kRgb8:
      return 3;
    case Kind::kRgb16:
      return 6;
    case Kind::kRgba8:
    case Kind::kNrgba8:
      return 4;
    case Kind::kRgba16:
    case Kind::kNrgba16:
      return 8;
  }
  return 0;
}

// The number of pixel bytes a picture of kind k with bounds r holds, or
// nullopt when r is ill-formed (X1 < X0 or Y1 < Y0) or the count overflows.
std::optional<size_t> PixelBytes(Kind k, const Rectangle& r);

// Asks for a picture whose pixel bytes are left as the allocator gives
// them, for a maker that writes every one of them before they are read.
struct Uninitialized {
  explicit Uninitialized() = default;
};

namespace internal {
// An allocator whose containers default-initialise what they add: a
// vector<uint8_t> of n bytes made with it is not zero-filled.
template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <class U>
  DefaultInit(const DefaultInit<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace internal

template <Kind K>
class Picture {
 public:
  static constexpr Kind kKind = K;
  static constexpr int kBytesPerPixel = BytesPerPixel(K);

  // Grey and RGB pictures, whose every pixel is opaque.
  static constexpr bool kOpaque =
      K == Kind::kGray8 || K == Kind::kGray16 || K == Kind::kRgb8 || K == Kind::kRgb16;

  // A picture with every byte zero: black for the opaque kinds,
  // transparent otherwise.
  // REQUIRES: PixelBytes(K, r) has a value.
  explicit Picture(const Rectangle& r)
      : bounds_(r), stride_(strideOf(r)), pix_(sizeOf(r, stride_), uint8_t{0}) {}
  // A picture whose bytes are not set: the caller writes them all.
  // REQUIRES: PixelBytes(K, r) has a value.
  Picture(const Rectangle& r, Uninitialized)
      : bounds_(r), stride_(strideOf(r)), pix_(sizeOf(r, stride_)) {}

  const Rectangle& Bounds() const { return bounds_; }
  size_t Stride() const { return stride_; }

  std::span<uint8_t> Pix() { return pix_; }
  std::span<const uint8_t> Pix() const { return pix_; }

  // REQUIRES: Bounds().Y0 <= y < Bounds().Y1.
  std::span<uint8_t> Row(int64_t y) { return {pix_.data() + offset(bounds_.X0, y), stride_}; }
  std::span<const uint8_t> Row(int64_t y) const {
    return {pix_.data() + offset(bounds_.X0, y), stride_};
  }

  // The colour at (x, y); outside the bounds transparent, or black for the
  // opaque kinds, whose new pictures are black.
  Color At(int64_t x, int64_t y) const;

  // Replaces the pixel at (x, y) with c converted to this kind, without
  // blending; an opaque kind keeps c's premultiplied colour and drops its
  // alpha, as if c lay over black. Does nothing outside the bounds. Not
  // offered for kPaletted.
  void Set(int64_t x, int64_t y, Color c)
    requires(K != Kind::kPaletted);

 private:
  static size_t strideOf(const Rectangle& r) {
    return r.Empty() ? 0 : static_cast<size_t>(r.Width()) * kBytesPerPixel;
  }
  static size_t sizeOf(const Rectangle& r, size_t stride) {
    return r.Empty() ? 0 : stride * static_cast<size_t>(r.Height());
  }
  size_t offset(int64_t x, int64_t y) const {
    return static_cast<size_t>(y - bounds_.Y0) * stride_ +
           static_cast<size_t>(x - bounds_.X0) * kBytesPerPixel;
  }

  Rectangle bounds_;
  size_t stride_;
  std::vector<uint8_t, internal::DefaultInit<uint8_t>> pix_;
};

using Gray8Image = Picture<Kind::kGray8>;
using Gray16Image = Picture<Kind::kGray16>;
using Rgb8Image = Picture<Kind::kRgb8>;
using Rgb16Image = Picture<Kind::kRgb16>;
using Rgba8Image = Picture<Kind::kRgba8>;
using Rgba16Image = Picture<Kind::kRgba16>;
using Nrgba8Image = Picture<Kind::kNrgba8>;
using Nrgba16Image = Picture<Kind::kNrgba16>;

// The canvas: 8-bit premultiplied RGBA.
using Canvas = Rgba8Image;

// Indices into a palette of up to 256 straight-alpha colours. An index at
// or beyond the end of the palette reads as transparent.
class PalettedImage : public Picture<Kind::kPaletted> {
 public:
  PalettedImage(const Rectangle& r, std::vector<Nrgba8> palette)
      : Picture(r), palette_(std::move(palette)) {}
  PalettedImage(const Rectangle& r, std::vector<Nrgba8> palette, Uninitialized u)
      : Picture(r, u), palette_(std::move(palette)) {}

  const std::vector<Nrgba8>& Palette() const { return palette_; }
  std::vector<Nrgba8>& Palette() { return palette_; }

  Color At(int64_t x, int64_t y) const;

  // REQUIRES: Bounds().Contains(x, y).
  uint8_t IndexAt(int64_t x, int64_t y) const { return Row(y)[static_cast<size_t>(x - Bounds().X0)]; }
  // Does nothing outside the bounds.
  void SetIndex(int64_t x, int64_t y, uint8_t index) {
    if (Bounds().Contains(x, y)) Row(y)[static_cast<size_t>(x - Bounds().X0)] = index;
  }

 private:
  std::vector<Nrgba8> palette_;
};

// Any of the picture kinds, as the PNG codec takes and gives them.
using AnyPicture = std::variant<Gray8Image, Gray16Image, Rgb8Image, Rgb16Image, Rgba8Image,
                                Rgba16Image, Nrgba8Image, Nrgba16Image, PalettedImage>;

// ---- implementation ----

namespace internal {
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// ITU-R BT.601 luma of a colour, 16 bits in, 16 bits out.
inline uint16_t Luma16(Color c) {
  return static_cast<uint16_t>((19595u * c.R + 38470u * c.G + 7471u * c.B + (1u << 15)) >> 16);
}
}  // namespace internal

template <Kind K>
Color Picture<K>::At(int64_t x, int64_t y) const {
  if (!bounds_.Contains(x, y)) {
    return kOpaque ? kBlack : kTransparent;
  }
  const uint8_t* p = pix_.data() + offset(x, y);
  using internal::Load16;
  if constexpr (K == Kind::kGray8) {
    return Gray16(static_cast<uint16_t>(p[0] * 0x101));
  } else if constexpr (K == Kind::kGray16) {
    return Gray16(Load16(p));
  } else if constexpr (K == Kind::kRgb8) {
    return Color{static_cast<uint16_t>(p[0] * 0x101), static_cast<uint16_t>(p[1] * 0x101),
                 static_cast<uint16_t>(p[2] * 0x101), 0xFFFF};
  } else if constexpr (K == Kind::kRgb16) {
    return Color{Load16(p), Load16(p + 2), Load16(p + 4), 0xFFFF};
  } else if constexpr (K == Kind::kRgba8) {
    return Color{static_cast<uint16_t>(p[0] * 0x101), static_cast<uint16_t>(p[1] * 0x101),
                 static_cast<uint16_t>(p[2] * 0x101), static_cast<uint16_t>(p[3] * 0x101)};
  } else if constexpr (K == Kind::kRgba16) {
    return Color{Load16(p), Load16(p + 2), Load16(p + 4), Load16(p + 6)};
  } else if constexpr (K == Kind::kNrgba8) {
    return ToColor(Nrgba8{p[0], p[1], p[2], p[3]});
  } else if constexpr (K == Kind::kNrgba16) {
    return Premultiply16(Load16(p), Load16(p + 2), Load16(p + 4), Load16(p + 6));
  } else {
    return kTransparent;  // Paletted pictures answer through PalettedImage::At.
  }
}

template <Kind K>
void Picture<K>::Set(int64_t x, int64_t y, Color c)
  requires(K != Kind::kPaletted)
{
  if (!bounds_.Contains(x, y)) return;
  uint8_t* p = pix_.data() + offset(x, y);
  using internal::Store16;
  if constexpr (K == Kind::kGray8) {
    p[0] = static_cast<uint8_t>(internal::Luma16(c) >> 8);
  } else if constexpr (K == Kind::kGray16) {
    Store16(p, internal::Luma16(c));
  } else if constexpr (K == Kind::kRgb8) {
    p[0] = static_cast<uint8_t>(c.R >> 8);
    p[1] = static_cast<uint8_t>(c.G >> 8);
    p[2] = static_cast<uint8_t>(c.B >> 8);
  } else if constexpr (K == Kind::kRgb16) {
    Store16(p, c.R);
    Store16(p + 2, c.G);
    Store16(p + 4, c.B);
  } else if constexpr (K == Kind::kRgba8) {
    p[0] = static_cast<uint8_t>(c.R >> 8);
    p[1] = static_cast<uint8_t>(c.G >> 8);
    p[2] = static_cast<uint8_t>(c.B >> 8);
    p[3] = static_cast<uint8_t>(c.A >> 8);
  } else if constexpr (K == Kind::kRgba16) {
    Store16(p, c.R);
    Store16(p + 2, c.G);
    Store16(p + 4, c.B);
    Store16(p + 6, c.A);
  } else if constexpr (K == Kind::kNrgba8) {
    const Straight16 s = Unpremultiply16(c);
    p[0] = static_cast<uint8_t>(s.R >> 8);
    p[1] = static_cast<uint8_t>(s.G >> 8);
    p[2] = static_cast<uint8_t>(s.B >> 8);
    p[3] = static_cast<uint8_t>(s.A >> 8);
  } else {
    const Straight16 s = Unpremultiply16(c);
    Store16(p, s.R);
    Store16(p + 2, s.G);
    Store16(p + 4, s.B);
    Store16(p + 6, s.A);
  }
}

inline Color PalettedImage::At(int64_t x, int64_t y) const {
  if (!Bounds().Contains(x, y)) return kTransparent;
  const uint8_t i = IndexAt(x, y);
  return i < palette_.size() ? ToColor(palette_[i]) : kTransparent;
}

}  // namespace image

#endif  // IMAGE_PICTURE_H_
