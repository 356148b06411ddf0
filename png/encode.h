#ifndef PNG_ENCODE_H_
#define PNG_ENCODE_H_

// The PNG encoder. It writes the signature, IHDR, PLTE and tRNS (indexed
// pictures only, tRNS only when some palette entry is not opaque), the
// image data as one zlib stream at deflate level 6 split into IDAT chunks of
// at most 32,768 bytes, and an empty IEND; no other chunk. Never interlaced.
//
//   picture            colour type / bit depth
//   Gray8Image         0 / 8
//   Gray16Image        0 / 16
//   Rgb8Image          2 / 8
//   Rgb16Image         2 / 16
//   PalettedImage      3 / 1, 2, 4, 8 for palettes of up to 2, 4, 16, 256 entries
//   Rgba8, Nrgba8      2 / 8 when every pixel is opaque, else 6 / 8
//   Rgba16, Nrgba16    2 / 16 when every pixel is opaque, else 6 / 16
//
// Colour with alpha is written with straight alpha: premultiplied channels
// are divided by alpha at 16 bits (image::Unpremultiply16), then cut to the
// output depth; a channel above its alpha counts as equal to it. Indexed
// rows use filter None; every other row gets the filter ChooseFilter picks.
// Palette indices are written as they are, cut to the bit depth.
//
// Errors: kBadSize for a width or height outside 1 to 2^31 - 1; kBadPalette
// for an empty palette or one of more than 256 entries; kDeflate when the
// compressor fails; kWriteFailed when the sink refuses bytes, after which
// nothing more is written. Nothing is written at all unless the picture is
// accepted and compressed.

#include "image/picture.h"
#include "png/errors.h"
#include "png/sink.h"

namespace png {

[[nodiscard]] Error Encode(const image::AnyPicture& p, ByteSink& out);

// The most that Encode allocates for a picture of `kind` and `bounds`, the
// picture itself and the sink aside: the filtered rows, the compressed
// stream, the row buffers and the compressor. SIZE_MAX when it overflows.
size_t EncodeBytes(image::Kind kind, const image::Rectangle& bounds);

// The same for one kind, without wrapping the picture in an AnyPicture.
[[nodiscard]] Error Encode(const image::Gray8Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Gray16Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Rgb8Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Rgb16Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Rgba8Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Rgba16Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Nrgba8Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::Nrgba16Image& p, ByteSink& out);
[[nodiscard]] Error Encode(const image::PalettedImage& p, ByteSink& out);

}  // namespace png

#endif  // PNG_ENCODE_H_
