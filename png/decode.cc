#include "png/decode.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "png/adam7.h"
#include "png/bytes.h"
#include "png/chunk_reader.h"
#include "png/expand.h"
#include "png/filter.h"
#include "png/header.h"
#include "png/inflate.h"

namespace png {
namespace {

constexpr uint32_t kIhdr = Tag("IHDR");
constexpr uint32_t kPlte = Tag("PLTE");
constexpr uint32_t kTrns = Tag("tRNS");
constexpr uint32_t kIdat = Tag("IDAT");
constexpr uint32_t kIend = Tag("IEND");

// Deflate turns at most two bits into a 258-byte match, so no stream
// inflates more than 1032-fold; a picture that needs more data than that
// bound allows is short of data whatever the stream holds, and is refused
// before its buffer is allocated. The bound is exact, so the slack is a
// margin, not a correction: a picture of up to a KiB is allocated
// whatever its stream, an allocation too small to be worth refusing
// early, and the inflater then finds the stream short itself.
constexpr size_t kMaxInflateRatio = 1032;
constexpr size_t kInflateSlack = 1024;

// The key's samples are 16 bits wide whatever the depth; only their low
// `depth` bits take part in the comparison.
std::optional<ColourKey> keyOf(const Header& h, std::span<const uint8_t> t) {
  const unsigned mask = h.BitDepth == 16 ? 0xFFFFu : (1u << h.BitDepth) - 1;
  auto at = [t, mask](size_t i) { return static_cast<uint16_t>(Load16(&t[i]) & mask); };
  if (h.Colour == ColourType::kGrey) return ColourKey{.R = at(0)};
  return ColourKey{.R = at(0), .G = at(2), .B = at(4)};
}

// What the chunks before IEND say about the picture.
struct Chunks {
  Header Head;
  std::vector<image::Nrgba8> Palette;  // indexed pictures only
  std::optional<ColourKey> Key;        // grey and truecolour pictures only
  std::vector<uint8_t> Compressed;     // the IDAT data, concatenated
};

class ChunkParser {
 public:
  ChunkParser(ChunkReader& r, MemoryGate* gate) : r_(r), gate_(gate) {}

  // Reads the chunks from IHDR to IEND.
  Error Run(Chunks& out);

 private:
  Error onHeader(uint32_t length, Chunks& out);
  Error onPalette(uint32_t length, Chunks& out);
  Error onTransparency(uint32_t length, Chunks& out);
  Error onFirstData(Chunks& out);
  Error onData(uint32_t length, Chunks& out);
  // Reads a chunk of at most `limit` bytes whole and checks its CRC; a
  // longer one is read over, and `too_long` is returned once its CRC holds.
  Error readSmall(uint32_t length, size_t limit, Error too_long, std::span<uint8_t> buf);

  ChunkReader& r_;
  MemoryGate* gate_;
  bool seen_plte_ = false;
  bool seen_trns_ = false;
  enum class Idat { kBefore, kInside, kAfter } idat_ = Idat::kBefore;
};

Error ChunkParser::readSmall(uint32_t length, size_t limit, Error too_long,
                             std::span<uint8_t> buf) {
  if (length > limit) {
    if (const Error e = r_.Finish(); e != Error::kOk) return e;
    return too_long;
  }
  if (const Error e = r_.Read(buf.first(length)); e != Error::kOk) return e;
  return r_.Finish();
}

Error ChunkParser::Run(Chunks& out) {
  if (const ChunkHead first = r_.Next(); first.Err != Error::kOk) {
    return first.Err;
  } else if (first.Type != kIhdr) {
    return Error::kChunkOrder;
  } else if (const Error e = onHeader(first.Length, out); e != Error::kOk) {
    return e;
  }
  for (;;) {
    const ChunkHead c = r_.Next();
    if (c.Err != Error::kOk) return c.Err;
    if (c.Type == kIdat) {
      if (idat_ == Idat::kAfter) return Error::kChunkOrder;
      if (out.Head.Colour == ColourType::kIndexed && !seen_plte_) return Error::kMissingPlte;
      if (idat_ == Idat::kBefore) {
        if (const Error e = onFirstData(out); e != Error::kOk) return e;
      }
      idat_ = Idat::kInside;
      if (const Error e = onData(c.Length, out); e != Error::kOk) return e;
      continue;
    }
    if (idat_ == Idat::kInside) idat_ = Idat::kAfter;
    Error e = Error::kOk;
    switch (c.Type) {
      case kIhdr:
        e = Error::kDuplicateChunk;
        break;
      case kPlte:
        e = onPalette(c.Length, out);
        break;
      case kTrns:
        e = onTransparency(c.Length, out);
        break;
      case kIend:
        if (idat_ == Idat::kBefore) return Error::kMissingIdat;
        if (const Error f = r_.Finish(); f != Error::kOk) return f;
        return c.Length == 0 ? Error::kOk : Error::kBadIend;
      default:
        e = r_.Finish();
        break;
    }
    if (e != Error::kOk) return e;
  }
}

// IHDR = width:u32be height:u32be depth:u8 colour:u8 compression:u8
//        filter:u8 interlace:u8
Error ChunkParser::onHeader(uint32_t length, Chunks& out) {
  std::array<uint8_t, 13> data{};
  if (const Error e = readSmall(length, data.size(), Error::kBadIhdr, data); e != Error::kOk) {
    return e;
  }
  if (length != data.size()) return Error::kBadIhdr;
  const ParsedHeader h = ParseHeader(data);
  if (h.Err != Error::kOk) return h.Err;
  out.Head = h.Value;
  return Error::kOk;
}

// Everything the picture's decoding holds is known once its data begins:
// the gate is asked for it before any of it is allocated.
Error ChunkParser::onFirstData(Chunks& out) {
  if (!gate_) return Error::kOk;
  const Header& h = out.Head;
  // ParseHeader has made sure that the data count does not overflow; the
  // picture's may.
  const size_t inflated = *ImageDataBytes(h);
  const image::Kind kind = OutputKind(h, out.Key.has_value());
  const image::Rectangle bounds{0, 0, h.Width, h.Height};
  const std::optional<size_t> picture = image::PixelBytes(kind, bounds);
  if (!picture || *picture > SIZE_MAX - inflated) return Error::kTooLarge;
  const size_t input = r_.StreamRemainingHint().value_or(0);
  const size_t most = std::max(inflated > SIZE_MAX - input ? SIZE_MAX : input + inflated,
                               inflated + *picture);
  if (!gate_->ReservePicture(kind, bounds, most)) return Error::kOverBudget;
  out.Compressed.reserve(input);
  return Error::kOk;
}

// IDAT data is kept whole for the inflater. With a gate, a growth of the
// buffer past the reserved size is reserved first: the new buffer counts
// in full, as the old one lives on while it is copied.
Error ChunkParser::onData(uint32_t length, Chunks& out) {
  std::vector<uint8_t>& z = out.Compressed;
  if (gate_ && length > z.capacity() - z.size()) {
    const size_t grown = std::max(z.size() + length, 2 * z.capacity());
    if (!gate_->ReserveMore(grown)) return Error::kOverBudget;
    z.reserve(grown);
  }
  if (const Error e = r_.AppendRest(z); e != Error::kOk) return e;
  return r_.Finish();
}

// PLTE = (red:u8 green:u8 blue:u8){1,256}, at most 2^depth entries when
// indexed; it comes before tRNS and IDAT, once.
Error ChunkParser::onPalette(uint32_t length, Chunks& out) {
  const Header& h = out.Head;
  if (idat_ != Idat::kBefore || seen_trns_) return Error::kChunkOrder;
  if (seen_plte_) return Error::kDuplicateChunk;
  if (h.Colour == ColourType::kGrey || h.Colour == ColourType::kGreyAlpha) {
    return Error::kPlteInGrey;
  }
  seen_plte_ = true;
  std::array<uint8_t, 3 * 256> data{};
  if (const Error e = readSmall(length, data.size(), Error::kBadPlte, data); e != Error::kOk) {
    return e;
  }
  const size_t entries = length / 3;
  const size_t most = h.Colour == ColourType::kIndexed ? size_t{1} << h.BitDepth : 256;
  if (length % 3 != 0 || entries == 0 || entries > most) return Error::kBadPlte;
  if (h.Colour != ColourType::kIndexed) return Error::kOk;
  out.Palette.resize(entries);
  for (size_t i = 0; i < entries; ++i) {
    out.Palette[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2], 0xFF};
  }
  return Error::kOk;
}

// tRNS = grey:u16be                       (greyscale)
//      | red:u16be green:u16be blue:u16be (truecolour)
//      | alpha:u8{0,256}                  (indexed, after PLTE)
// before IDAT, once, never with an alpha channel.
Error ChunkParser::onTransparency(uint32_t length, Chunks& out) {
  const ColourType colour = out.Head.Colour;
  if (idat_ != Idat::kBefore) return Error::kChunkOrder;
  if (seen_trns_) return Error::kDuplicateChunk;
  if (colour == ColourType::kGreyAlpha || colour == ColourType::kTruecolourAlpha) {
    return Error::kTrnsWithAlpha;
  }
  if (colour == ColourType::kIndexed && !seen_plte_) return Error::kChunkOrder;
  seen_trns_ = true;
  std::array<uint8_t, 256> data{};
  if (const Error e = readSmall(length, data.size(), Error::kBadTrns, data); e != Error::kOk) {
    return e;
  }
  switch (colour) {
    case ColourType::kGrey:
    case ColourType::kTruecolour:
      if (length != (colour == ColourType::kGrey ? 2u : 6u)) return Error::kBadTrns;
      out.Key = keyOf(out.Head, data);
      return Error::kOk;
    default:
      if (length > out.Palette.size()) out.Palette.resize(length, image::Nrgba8{0, 0, 0, 0xFF});
      for (size_t i = 0; i < length; ++i) out.Palette[i].A = data[i];
      return Error::kOk;
  }
}

struct Inflated {
  Error Err = Error::kOk;
  std::unique_ptr<uint8_t[]> Data;
};

// Inflates the zlib stream `in`, which must hold exactly `expected` bytes.
Inflated inflate(std::span<const uint8_t> in, size_t expected) {
  if (expected > kInflateSlack && (expected - kInflateSlack) / kMaxInflateRatio > in.size()) {
    return {.Err = Error::kTooLittleData};
  }
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(expected);
  if (const Error e = Inflate(in, {buf.get(), expected}); e != Error::kOk) return {.Err = e};
  return {.Data = std::move(buf)};
}

// The picture the rows are expanded into. Every byte of it is written
// before the decoding returns it, so it is not zero-filled first.
std::optional<image::AnyPicture> makePicture(image::Kind kind, const image::Rectangle& r,
                                             std::vector<image::Nrgba8> palette) {
  using image::Kind;
  if (!image::PixelBytes(kind, r)) return std::nullopt;
  const image::Uninitialized u;
  auto make = [&]<class P>(std::in_place_type_t<P> t) { return image::AnyPicture(t, r, u); };
  switch (kind) {
    case Kind::kGray8: return make(std::in_place_type<image::Gray8Image>);
    case Kind::kGray16: return make(std::in_place_type<image::Gray16Image>);
    case Kind::kRgb8: return make(std::in_place_type<image::Rgb8Image>);
    case Kind::kRgb16: return make(std::in_place_type<image::Rgb16Image>);
    case Kind::kRgba8: return make(std::in_place_type<image::Rgba8Image>);
    case Kind::kRgba16: return make(std::in_place_type<image::Rgba16Image>);
    case Kind::kNrgba8: return make(std::in_place_type<image::Nrgba8Image>);
    case Kind::kNrgba16: return make(std::in_place_type<image::Nrgba16Image>);
    case Kind::kPaletted:
      return image::AnyPicture(std::in_place_type<image::PalettedImage>, r, std::move(palette), u);
  }
  return std::nullopt;
}

// Rows are unfiltered a batch at a time, then expanded while still in the
// cache: about this many bytes of them, and a multiple of the three, four
// or eight rows that UnfilterRows works on together.
constexpr size_t kBatchBytes = size_t{64} << 10;
constexpr size_t kBatchRows = 24;

// Unfilters the rows of h's image data in place and writes each into the
// picture's row buffer through `row(y)`.
template <class RowOf>
Error unfilterInto(const Header& h, const RowExpander& expand, uint8_t* data, RowOf&& row) {
  const size_t bpp = h.FilterBpp();
  auto pass = [&](uint32_t columns, uint32_t rows, uint32_t x0, uint32_t y0, uint32_t dx,
                  uint32_t dy) {
    if (columns == 0 || rows == 0) return Error::kOk;
    const size_t line = h.RowBytes(columns);
    const size_t batch = std::max(kBatchRows, kBatchBytes / (line + 1) / kBatchRows * kBatchRows);
    std::span<const uint8_t> prev;
    for (uint32_t j = 0; j < rows;) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(batch, rows - j));
      if (!UnfilterRows({data, n * (line + 1)}, line, prev, bpp)) return Error::kBadFilterType;
      for (uint32_t k = 0; k < n; ++k, ++j) {
        const std::span<const uint8_t> cur(data + 1, line);
        data += line + 1;
        expand.Expand(cur, columns, x0, dx, row(static_cast<int64_t>(y0) + int64_t{j} * dy));
        prev = cur;
      }
    }
    return Error::kOk;
  };
  if (!h.Interlaced) return pass(h.Width, h.Height, 0, 0, 1, 1);
  for (const Adam7Pass& p : kAdam7) {
    const Error e = pass(p.Columns(h.Width), p.Rows(h.Height), p.X0, p.Y0, p.Dx, p.Dy);
    if (e != Error::kOk) return e;
  }
  return Error::kOk;
}

// Lengthens the palette with opaque black to cover every index used.
void coverIndices(image::PalettedImage& p) {
  const std::span<const uint8_t> pix = p.Pix();
  const uint8_t top = pix.empty() ? 0 : *std::max_element(pix.begin(), pix.end());
  if (size_t{top} >= p.Palette().size()) p.Palette().resize(size_t{top} + 1, {0, 0, 0, 0xFF});
}

}  // namespace

DecodeResult Decode(ByteSource& in, MemoryGate* gate) {
  ChunkReader r(in);
  if (const Error e = r.ReadSignature(); e != Error::kOk) return DecodeResult(e, "");
  auto fail = [](Error e) { return DecodeResult(e, "png"); };

  Chunks c;
  if (const Error e = ChunkParser(r, gate).Run(c); e != Error::kOk) return fail(e);
  const Header& h = c.Head;

  // ParseHeader has made sure that the count does not overflow.
  const size_t expected = *ImageDataBytes(h);
  const Inflated data = inflate(c.Compressed, expected);
  if (data.Err != Error::kOk) return fail(data.Err);
  c.Compressed = {};

  const RowExpander expand(h, c.Key);
  const image::Rectangle bounds{0, 0, h.Width, h.Height};
  std::optional<image::AnyPicture> picture = makePicture(expand.Kind(), bounds, c.Palette);
  if (!picture) return fail(Error::kTooLarge);

  const Error e = std::visit(
      [&](auto& p) {
        return unfilterInto(h, expand, data.Data.get(), [&p](int64_t y) { return p.Row(y); });
      },
      *picture);
  if (e != Error::kOk) return fail(e);
  if (auto* p = std::get_if<image::PalettedImage>(&*picture)) coverIndices(*p);
  return DecodeResult(std::move(*picture));
}

DecodeResult Decode(std::span<const uint8_t> data) {
  SpanSource in(data);
  return Decode(in);
}

}  // namespace png
