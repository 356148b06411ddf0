#ifndef PNG_DECODE_H_
#define PNG_DECODE_H_

// The PNG decoder. Of the chunks only IHDR, PLTE, tRNS, IDAT and IEND carry
// meaning; every other chunk is read, its CRC checked, and dropped, as is a
// PLTE in a truecolour picture. Bytes after IEND are never read. Interlaced
// pictures are assembled whole. The kind of the picture follows from the
// header and tRNS:
//
//   colour type, depth     tRNS     picture
//   grey 1 2 4 8           no       Gray8 (samples widened by bit replication)
//   grey 16                no       Gray16
//   grey 1 2 4 8 / 16      yes      Nrgba8 / Nrgba16, alpha 0 on the key grey
//   truecolour 8 / 16      no       Rgb8 / Rgb16
//   truecolour 8 / 16      yes      Nrgba8 / Nrgba16, alpha 0 on the key colour
//   grey+alpha 8 / 16      -        Nrgba8 / Nrgba16, r = g = b = grey
//   truecolour+alpha 8/16  -        Nrgba8 / Nrgba16
//   indexed 1 2 4 8        either   Paletted, one index a pixel
//
// A key grey or colour is compared with the samples at the picture's own
// bit depth: of each 16-bit tRNS sample only its low bits count.
//
// An indexed picture's palette takes its alphas from tRNS (255 elsewhere);
// a tRNS longer than PLTE, or an index beyond the palette, lengthens the
// palette with black entries (opaque, or of the tRNS alpha).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "image/picture.h"
#include "png/errors.h"
#include "png/source.h"

namespace png {

// A decoded picture, or the rule the stream broke.
class [[nodiscard]] DecodeResult {
 public:
  // REQUIRES: e != Error::kOk.
  DecodeResult(Error e, std::string_view format) : err_(e), format_(format) {}
  explicit DecodeResult(image::AnyPicture picture)
      : err_(Error::kOk), format_("png"), picture_(std::move(picture)) {}

  bool Ok() const { return err_ == Error::kOk; }
  Error Err() const { return err_; }
  // "png" once the stream began with the PNG signature, else empty.
  std::string_view Format() const { return format_; }

  // REQUIRES: Ok().
  const image::AnyPicture& Picture() const& { return *picture_; }
  image::AnyPicture&& Picture() && { return std::move(*picture_); }

 private:
  Error err_;
  std::string_view format_;
  std::optional<image::AnyPicture> picture_;
};

// Where a decoding asks for the memory it will hold, before it allocates
// it; a refusal ends the decoding with kOverBudget. Reservations made are
// the gate's to give back, once the caller is done with the picture.
class MemoryGate {
 public:
  virtual ~MemoryGate() = default;
  // Asked once, when the first IDAT begins: `bytes` is the most that the
  // decoding of a picture of `kind` and `bounds` holds at once, the
  // compressed data (as long as the source's hint says) with the inflated
  // data, or the inflated data with the picture.
  virtual bool ReservePicture(image::Kind kind, const image::Rectangle& bounds, size_t bytes) = 0;
  // Asked when the compressed data outgrows what was reserved for it: a
  // buffer of `bytes` more is about to be allocated.
  virtual bool ReserveMore(size_t bytes) = 0;
};

// Reads one PNG stream from in, up to and including IEND. With a gate,
// the decoding asks it for its memory first.
DecodeResult Decode(ByteSource& in, MemoryGate* gate = nullptr);
DecodeResult Decode(std::span<const uint8_t> data);

}  // namespace png

#endif  // PNG_DECODE_H_
