/*
 * Checks the PNG encoder by encoding generated pictures into a memory sink and reading the bytes
 * back along two separate paths. readStream parses the chunks, inflates the IDAT data and undoes
 * the filters, which exposes the layout and filter types that checkForm then judges.
 * DecodeWithLibpng gives an outside decoder's view, compared with rows that expectedRows works out
 * from the source pixels. Pictures come from seeded generators, so a failure repeats. Further
 * tests turn to the sink: refused writes, working memory kept per thread, and encodings started
 * from inside a write.
 */
#include "png/encode.h"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "png/bytes.h"
#include "png/test_util.h"

namespace png {
namespace {

using image::AnyPicture;
using image::Kind;
using image::Nrgba8;
using image::Rectangle;
using test::Bytes;
using test::Chunk;
using test::VectorSink;

// Samples per pixel for a PNG colour type. An unknown type gives 0, which makes readStream expect
// rows with no sample bytes, so a stream with real rows fails to inflate to that length.
size_t channels(int colourType) {
  switch (colourType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
  }
  return 0;
}

// The stream's own view, read without our decoder or libpng: chunks,
// header fields, the inflated rows and their filter bytes.
struct Stream {
  std::vector<Chunk> Chunks;
  uint32_t Width = 0, Height = 0;
  // The -1 starting values differ from the 0 that checkForm wants, so a field that was never
  // filled in cannot pass.
  int Depth = 0, ColourType = 0, Compression = -1, FilterMethod = -1, Interlace = -1;
  Bytes Zlib;                  // all IDAT data, in order
  std::vector<uint8_t> Types;  // filter type per row
  std::vector<Bytes> Rows;     // unfiltered rows
};

// Fails the test and returns false when the stream is not well formed.
bool readStream(const Bytes& png, Stream& s) {
  auto chunks = test::SplitChunks(png);
  EXPECT_TRUE(chunks.has_value()) << "no signature or a cut chunk";
  if (!chunks || chunks->empty()) return false;
  s.Chunks = *chunks;
  // A CRC mismatch fails the test but does not end the read, so the later checks still get to
  // report.
  for (const Chunk& c : s.Chunks) EXPECT_TRUE(c.CrcOk) << c.Type;
  const Chunk& h = s.Chunks.front();
  EXPECT_EQ(h.Type, "IHDR");
  EXPECT_EQ(h.Data.size(), 13u);
  // The EXPECT lines above do not leave the function; this return keeps the fixed offsets below
  // inside a 13-byte chunk.
  if (h.Type != "IHDR" || h.Data.size() != 13) return false;
  s.Width = Load32(&h.Data[0]);
  s.Height = Load32(&h.Data[4]);
  s.Depth = h.Data[8];
  s.ColourType = h.Data[9];
  s.Compression = h.Data[10];
  s.FilterMethod = h.Data[11];
  s.Interlace = h.Data[12];
  for (const Chunk& c : s.Chunks) {
    if (c.Type == "IDAT") s.Zlib.insert(s.Zlib.end(), c.Data.begin(), c.Data.end());
  }
  const size_t bits = channels(s.ColourType) * static_cast<size_t>(s.Depth);
  // Rows are padded to whole bytes: 13 pixels at 4 bits are 52 bits, and (52 + 7) / 8 gives 7
  // bytes.
  const size_t rowBytes = (s.Width * bits + 7) / 8;
  // Distance in bytes to the matching byte of the pixel on the left, as PNG filters use it: 48
  // bits give 6, while packed depths such as 2 bits would give 0 and are raised to 1.
  const size_t bpp = std::max<size_t>(1, bits / 8);
  // One extra byte per row holds the filter type in front of the samples.
  Bytes raw(s.Height * (rowBytes + 1));
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // With a null pointer for the actual size, libdeflate succeeds only when the output fills raw
  // exactly, so too few row bytes fail just as too many do.
  const libdeflate_result r =
      libdeflate_zlib_decompress(d, s.Zlib.data(), s.Zlib.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS) << "the zlib stream does not inflate to the row bytes";
  if (r != LIBDEFLATE_SUCCESS) return false;
  // Holds the unfiltered row above, since filters predict from restored bytes; it is empty for row
  // 0, which has none.
  Bytes prev;
  for (size_t y = 0; y < s.Height; ++y) {
    const uint8_t* line = &raw[y * (rowBytes + 1)];
    s.Types.push_back(line[0]);
    EXPECT_LE(line[0], 4) << "row " << y;
    // Leaves before ReferenceUnfilter is handed a type outside the five that PNG defines.
    if (line[0] > 4) return false;
    prev = test::ReferenceUnfilter(line[0], Bytes(line + 1, line + 1 + rowBytes), prev, bpp);
    s.Rows.push_back(prev);
  }
  return true;
}

// The checks every encoded stream must pass, whatever the picture.
void checkForm(const Stream& s, bool indexed, const Bytes& zlibStream) {
  EXPECT_EQ(s.Compression, 0);
  EXPECT_EQ(s.FilterMethod, 0);
  EXPECT_EQ(s.Interlace, 0);
  // IHDR, then PLTE and tRNS for indexed pictures, then IDATs, then IEND.
  std::string order;
  for (const Chunk& c : s.Chunks) order += c.Type + " ";
  // Rebuilding the expected order from the IDAT count alone means that any chunk between two
  // IDATs, or an unknown one anywhere, makes the strings differ. Whether tRNS belongs is not
  // decided here: it is only held to its place when present.
  const std::string idats = [&] {
    std::string o;
    for (const Chunk& c : s.Chunks) {
      if (c.Type == "IDAT") o += "IDAT ";
    }
    return o;
  }();
  const bool trns = order.find("tRNS") != std::string::npos;
  EXPECT_EQ(order, std::string("IHDR ") + (indexed ? "PLTE " : "") + (trns ? "tRNS " : "") +
                       idats + "IEND ");
  EXPECT_FALSE(idats.empty());
  EXPECT_TRUE(s.Chunks.back().Data.empty()) << "IEND carries data";
  // Stopping one short of the end keeps Chunks[i + 1] valid; the last chunk has to be IEND by the
  // order check.
  for (size_t i = 0; i + 1 < s.Chunks.size(); ++i) {
    if (s.Chunks[i].Type != "IDAT") continue;
    EXPECT_LE(s.Chunks[i].Data.size(), 32768u);
    // Only the last IDAT may be short of the full 32,768 bytes.
    if (s.Chunks[i + 1].Type == "IDAT") {
      EXPECT_EQ(s.Chunks[i].Data.size(), 32768u);
    }
  }
  ASSERT_GE(zlibStream.size(), 2u);
  // 0x78 names deflate with a 32 kB window; 0x9C holds the level hint and check bits that make
  // 0x789C, or 30,876, a multiple of 31 as zlib requires.
  EXPECT_EQ(zlibStream[0], 0x78);
  EXPECT_EQ(zlibStream[1], 0x9C);

  const size_t bpp = std::max<size_t>(1, channels(s.ColourType) * size_t(s.Depth) / 8);
  for (size_t y = 0; y < s.Rows.size(); ++y) {
    SCOPED_TRACE(::testing::Message() << "row " << y);
    // The choice is worked out again from unfiltered rows, this one and the one above, so an
    // encoder that compared against filtered bytes would be caught here.
    const uint8_t want =
        indexed ? 0
                : static_cast<uint8_t>(test::ReferenceChoice(s.Rows[y], y ? s.Rows[y - 1] : Bytes{}, bpp));
    EXPECT_EQ(s.Types[y], want);
  }
}

// A failed encoding is recorded but does not stop the caller, which then gets whatever bytes the
// sink took before the error.
Bytes encodeOk(const AnyPicture& p) {
  VectorSink sink;
  EXPECT_EQ(Encode(p, sink), Error::kOk);
  return sink.Data();
}

// ---- pictures ----

// Smooth ramps with a little noise, so that every filter gets to win
// somewhere; `noise` 0 gives pure ramps.
uint8_t sample(std::mt19937& rng, int64_t x, int64_t y, int k, unsigned noise) {
  // Each channel k has its own slope, and values wrap at 256: x 36, y 22, k 1 gives 144 + 154 =
  // 298, stored as 42. With noise 0 the generator is not advanced.
  const int64_t v = x * (3 + k) + y * (5 + 2 * k) + (noise ? rng() % noise : 0);
  return static_cast<uint8_t>(v & 0xFF);
}

// Fills a picture byte by byte from sample(), then reworks alpha and, for premultiplied kinds, the
// colour. The same bounds, seed and mode give the same pixels, which the expected colour types and
// filter coverage rely on.
template <Kind K>
image::Picture<K> filled(const Rectangle& r, unsigned seed, int alphaMode) {
  // alphaMode: 0 opaque, 1 mixed (0, full and in between).
  image::Picture<K> p(r);
  std::mt19937 rng(seed);
  constexpr int kBpp = image::Picture<K>::kBytesPerPixel;
  constexpr bool kColour = !image::Picture<K>::kOpaque && kBpp >= 4;  // with alpha
  // Bytes per sample when there is alpha: 4 bytes a pixel give 1, 8 give 2. Without alpha the
  // value plays no part.
  constexpr int kSample = kColour ? kBpp / 4 : kBpp;
  constexpr bool kPremultiplied = K == Kind::kRgba8 || K == Kind::kRgba16;
  for (int64_t y = r.Y0; y < r.Y1; ++y) {
    auto row = p.Row(y);
    for (int64_t x = r.X0; x < r.X1; ++x) {
      // Bounds may start anywhere, even below zero, so the column is counted from X0.
      uint8_t* px = &row[static_cast<size_t>(x - r.X0) * kBpp];
      // Every fourth diagonal gets strong noise and the rest little, which keeps one filter from
      // suiting all rows.
      for (int i = 0; i < kBpp; ++i) px[i] = sample(rng, x, y, i, (x + y) % 4 == 0 ? 40 : 3);
      if constexpr (kColour) {
        uint8_t* alpha = px + 3 * kSample;
        if (alphaMode == 0) {
          std::fill(alpha, alpha + kSample, uint8_t{0xFF});
        } else {
          // One pixel in four on average becomes transparent and one in four opaque; the others
          // keep the ramp value as alpha.
          const unsigned pick = rng() % 4;
          if (pick == 0) std::fill(alpha, alpha + kSample, uint8_t{0});
          if (pick == 1) std::fill(alpha, alpha + kSample, uint8_t{0xFF});
        }
        if constexpr (kPremultiplied) {
          // Keep each channel at or below alpha.
          for (int c = 0; c < 3; ++c) {
            uint8_t* ch = px + c * kSample;
            const uint32_t a = kSample == 1 ? alpha[0] : uint32_t(alpha[0] << 8 | alpha[1]);
            const uint32_t v = kSample == 1 ? ch[0] : uint32_t(ch[0] << 8 | ch[1]);
            // The remainder lies between 0 and a: alpha 100 and channel 200 give 200 % 101 = 99.
            // expectedRows divides without a clamp and depends on this bound.
            const uint32_t w = a == 0 ? 0 : v % (a + 1);
            if (kSample == 1) {
              ch[0] = uint8_t(w);
            } else {
              ch[0] = uint8_t(w >> 8);
              ch[1] = uint8_t(w);
            }
          }
        }
      }
    }
  }
  return p;
}

image::PalettedImage paletted(const Rectangle& r, size_t entries, unsigned seed) {
  std::vector<Nrgba8> palette;
  for (size_t i = 0; i < entries; ++i) {
    // Only entries divisible by 3 can be translucent, with their own index as alpha: entry 0 is
    // fully transparent, entry 3 has alpha 3, and entry 255 comes out opaque.
    palette.push_back({uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i % 3 ? 255 : i)});
  }
  image::PalettedImage p(r, palette);
  std::mt19937 rng(seed);
  for (int64_t y = r.Y0; y < r.Y1; ++y) {
    // The remainder keeps each index inside the palette, so entries must not be 0.
    for (int64_t x = r.X0; x < r.X1; ++x) p.SetIndex(x, y, uint8_t(rng() % entries));
  }
  return p;
}

// The rows a decoder must give back for p, in PNG sample order, worked out
// from the pixels: alpha dropped when opaque, premultiplied colour divided
// by alpha, indices one a byte.
std::vector<Bytes> expectedRows(const AnyPicture& any, bool opaque) {
  return std::visit(
      [opaque](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        constexpr Kind K = P::kKind;
        constexpr size_t kBpp = P::kBytesPerPixel;
        std::vector<Bytes> rows;
        const Rectangle& r = p.Bounds();
        for (int64_t y = r.Y0; y < r.Y1; ++y) {
          const auto in = p.Row(y);
          Bytes out;
          // Kinds without an alpha sample per pixel are already in PNG order, palette indices
          // included, and are taken over unchanged.
          if constexpr (P::kOpaque || kBpp < 4) {
            out.assign(in.begin(), in.end());
          } else {
            constexpr size_t s = kBpp / 4;
            for (size_t i = 0; i < in.size(); i += kBpp) {
              auto get = [&](size_t c) -> uint32_t {
                return s == 1 ? in[i + c * s] : uint32_t(in[i + c * s] << 8 | in[i + c * s + 1]);
              };
              auto put = [&](uint32_t v) {
                // PNG stores 16-bit samples high byte first.
                if (s == 2) out.push_back(uint8_t(v >> 8));
                out.push_back(uint8_t(v));
              };
              const uint32_t a = get(3);
              const uint32_t full = s == 1 ? 0xFF : 0xFFFF;
              for (size_t c = 0; c < 3; ++c) {
                uint32_t v = get(c);
                if (K == Kind::kRgba8 || K == Kind::kRgba16) {
                  if (a == 0) {
                    v = 0;
                  } else if (a != full) {
                    // c * 0xFFFF / a at 16 bits, then the top byte for 8-bit.
                    const uint32_t wide = s == 1 ? v * 0x101 : v;
                    // Multiplying by 0x101 spreads 8 bits over 16, so 0xFF becomes 0xFFFF. Channel
                    // 64 under alpha 128 becomes 16,448 over 32,896.
                    const uint32_t wa = s == 1 ? a * 0x101 : a;
                    // Both steps cut instead of rounding: 16,448 * 65,535 / 32,896 is 32,767, and
                    // its top byte is 127, not 128.
                    v = uint32_t(uint64_t(wide) * 0xFFFF / wa);
                    if (s == 1) v >>= 8;
                  }
                }
                put(v);
              }
              if (!opaque) put(a);
            }
          }
          rows.push_back(out);
        }
        return rows;
      },
      any);
}

// Runs every picture kind through both readers. Kinds with alpha appear opaque and translucent,
// since that decides between colour types 2 and 6.
TEST(Encode, RoundTripsEveryKind) {
  const Rectangle small{0, 0, 37, 23};
  const Rectangle offset{-5, 10, 12, 19};  // bounds that do not start at 0
  static const struct {
    const char* Name;
    std::function<AnyPicture()> Make;
    // What the stream must declare. The 1x1 case has a single pixel, so its colour type 6 holds
    // only while its seed yields an alpha below full; changing seeds can change the right answer.
    int ColourType, Depth;
  } kCases[] = {
      {"gray8", [&] { return AnyPicture(filled<Kind::kGray8>(small, 1, 0)); }, 0, 8},
      {"gray16", [&] { return AnyPicture(filled<Kind::kGray16>(small, 2, 0)); }, 0, 16},
      {"gray8 offset", [&] { return AnyPicture(filled<Kind::kGray8>(offset, 3, 0)); }, 0, 8},
      {"rgb8", [&] { return AnyPicture(filled<Kind::kRgb8>(small, 15, 0)); }, 2, 8},
      {"rgb16", [&] { return AnyPicture(filled<Kind::kRgb16>(small, 16, 0)); }, 2, 16},
      {"rgb8 offset", [&] { return AnyPicture(filled<Kind::kRgb8>(offset, 17, 0)); }, 2, 8},
      {"rgba8 opaque", [&] { return AnyPicture(filled<Kind::kRgba8>(small, 4, 0)); }, 2, 8},
      {"rgba8 alpha", [&] { return AnyPicture(filled<Kind::kRgba8>(small, 5, 1)); }, 6, 8},
      {"rgba16 opaque", [&] { return AnyPicture(filled<Kind::kRgba16>(small, 6, 0)); }, 2, 16},
      {"rgba16 alpha", [&] { return AnyPicture(filled<Kind::kRgba16>(small, 7, 1)); }, 6, 16},
      {"nrgba8 opaque", [&] { return AnyPicture(filled<Kind::kNrgba8>(small, 8, 0)); }, 2, 8},
      {"nrgba8 alpha", [&] { return AnyPicture(filled<Kind::kNrgba8>(small, 9, 1)); }, 6, 8},
      {"nrgba16 opaque", [&] { return AnyPicture(filled<Kind::kNrgba16>(small, 10, 0)); }, 2, 16},
      {"nrgba16 alpha", [&] { return AnyPicture(filled<Kind::kNrgba16>(small, 11, 1)); }, 6, 16},
      {"rgba8 alpha offset", [&] { return AnyPicture(filled<Kind::kRgba8>(offset, 12, 1)); }, 6, 8},
      {"nrgba16 1x1", [&] { return AnyPicture(filled<Kind::kNrgba16>({0, 0, 1, 1}, 13, 1)); }, 6, 16},
      {"paletted 200", [&] { return AnyPicture(paletted(small, 200, 14)); }, 3, 8},
  };
  std::set<int> filtersSeen;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const AnyPicture picture = c.Make();
    const Bytes png = encodeOk(picture);
    Stream s;
    // Stops the test on a broken stream, as checkForm looks at the last chunk and needs at least
    // one.
    ASSERT_TRUE(readStream(png, s));
    checkForm(s, c.ColourType == 3, s.Zlib);
    filtersSeen.insert(s.Types.begin(), s.Types.end());
    EXPECT_EQ(s.ColourType, c.ColourType);
    EXPECT_EQ(s.Depth, c.Depth);

    std::string why;
    const auto d = test::DecodeWithLibpng(png, &why);
    ASSERT_TRUE(d.has_value()) << why;
    const Rectangle r = std::visit([](const auto& p) { return p.Bounds(); }, picture);
    EXPECT_EQ(d->Width, r.Width());
    EXPECT_EQ(d->Height, r.Height());
    EXPECT_EQ(d->ColourType, c.ColourType);
    EXPECT_EQ(d->BitDepth, c.Depth);
    EXPECT_EQ(d->Interlace, 0);
    // Colour type 2 means the alpha was dropped, so the expected rows leave it out too. For kinds
    // that have no alpha the flag makes no difference.
    EXPECT_EQ(d->Rows, expectedRows(picture, c.ColourType == 2));
  }
  // The pictures are meant to make every filter win somewhere.
  EXPECT_EQ(filtersSeen.size(), 5u);
}

TEST(Encode, PaletteBitDepthAndTransparency) {
  static const struct {
    // The sizes sit on both sides of each limit: 2 entries still fit 1 bit and 3 need 2 bits;
    // likewise 4 and 5, 16 and 17.
    size_t Entries;
    int Depth;
  } kCases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.Entries << " entries");
    // 13 pixels leave the last byte of each row part filled at every depth.
    const image::PalettedImage p = paletted({0, 0, 13, 5}, c.Entries, unsigned(c.Entries));
    const Bytes png = encodeOk(p);
    Stream s;
    ASSERT_TRUE(readStream(png, s));
    checkForm(s, true, s.Zlib);
    EXPECT_EQ(s.Depth, c.Depth);
    for (const Bytes& row : s.Rows) {
      const size_t bits = 13 * size_t(c.Depth);
      // At depths 1, 2 and 4 the 13 pixels take 13, 26 and 52 bits, leaving 3, 6 and 4 low bits
      // spare. Depth 8 fills its bytes, and without this guard the mask would cover a whole pixel.
      if (bits % 8) {
        EXPECT_EQ(row.back() & ((1u << (8 - bits % 8)) - 1), 0u) << "padding not zero";
      }
    }

    const auto d = test::DecodeWithLibpng(png);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->BitDepth, c.Depth);
    std::vector<Bytes> indices;
    for (int64_t y = 0; y < 5; ++y) indices.emplace_back(p.Row(y).begin(), p.Row(y).end());
    // The comparison is one index per byte at every depth, unlike s.Rows, which stay packed.
    EXPECT_EQ(d->Rows, indices);
    Bytes rgb, alpha;
    for (const Nrgba8& e : p.Palette()) {
      rgb.insert(rgb.end(), {e.R, e.G, e.B});
      alpha.push_back(e.A);
    }
    EXPECT_EQ(d->Palette.size(), rgb.size());
    EXPECT_EQ(d->Palette, rgb);
    // paletted() makes entry 0 transparent, so tRNS is never absent here.
    size_t last = alpha.size() - 1;
    while (alpha[last] == 255) --last;
    // The chunk ends at the last entry that is not opaque. With 17 entries, entry 16 is opaque and
    // entry 15 has alpha 15, so 16 bytes are expected.
    EXPECT_EQ(d->Transparency, Bytes(alpha.begin(), alpha.begin() + long(last) + 1));
  }
}

// A PNG decoder treats entries beyond the end of tRNS as opaque, so trailing 255s can go, but
// those before a translucent entry must stay to keep positions: 255, 128, 255, 255 becomes 255,
// 128.
TEST(Encode, TransparencyCoversEntriesUpToTheLastTranslucent) {
  static const struct {
    const char* Why;
    std::vector<uint8_t> Alphas;
    Bytes WantTrns;  // empty: no tRNS chunk
  } kCases[] = {
      {"all opaque", {255, 255, 255, 255}, {}},
      {"first only", {0, 255, 255, 255}, {0}},
      {"middle", {255, 128, 255, 255}, {255, 128}},
      {"last", {255, 255, 255, 0}, {255, 255, 255, 0}},
      {"single opaque entry", {255}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Why);
    std::vector<Nrgba8> palette;
    for (size_t i = 0; i < c.Alphas.size(); ++i) {
      palette.push_back({uint8_t(10 + i), uint8_t(20 + i), uint8_t(30 + i), c.Alphas[i]});
    }
    image::PalettedImage p({0, 0, 4, 1}, palette);
    // Wrapping by palette size keeps the single-entry case at index 0 across all four pixels.
    for (int64_t x = 0; x < 4; ++x) p.SetIndex(x, 0, uint8_t(size_t(x) % palette.size()));
    Stream s;
    ASSERT_TRUE(readStream(encodeOk(p), s));
    // These point into s.Chunks and stay valid because s is not changed after the read.
    const Chunk* trns = nullptr;
    const Chunk* plte = nullptr;
    for (const Chunk& ch : s.Chunks) {
      if (ch.Type == "tRNS") trns = &ch;
      if (ch.Type == "PLTE") plte = &ch;
    }
    ASSERT_NE(plte, nullptr);
    EXPECT_EQ(plte->Data.size(), 3 * palette.size());
    EXPECT_EQ(plte->Data[0], 10);
    if (c.WantTrns.empty()) {
      EXPECT_EQ(trns, nullptr);
    } else {
      ASSERT_NE(trns, nullptr);
      EXPECT_EQ(trns->Data, c.WantTrns);
    }
  }
}

// checkForm accepts a tRNS in its place for any picture, so its absence from colour pictures is
// settled here.
TEST(Encode, NoPaletteChunksOutsideIndexedPictures) {
  // Translucent colour pictures carry their alpha in the samples.
  Stream s;
  ASSERT_TRUE(readStream(encodeOk(filled<Kind::kRgba8>({0, 0, 9, 9}, 3, 1)), s));
  for (const Chunk& c : s.Chunks) {
    EXPECT_NE(c.Type, "PLTE");
    EXPECT_NE(c.Type, "tRNS");
  }
}

// The colour type follows from the alpha of every pixel: one that is not
// full, at any place in any row and in either byte of a 16-bit alpha,
// keeps the alpha channel; a pixel that is all zero or opaque otherwise
// changes nothing else.
TEST(Encode, AlphaChannelOnlyWhenSomePixelIsNotOpaque) {
  // A failed read gives -1, which matches neither 2 nor 6, so it cannot pass for a result.
  auto colourType = [](const AnyPicture& p) {
    Stream s;
    return readStream(encodeOk(p), s) ? s.ColourType : -1;
  };
  for (int64_t w = 1; w <= 5; ++w) {
    for (int64_t h = 1; h <= 2; ++h) {
      const Rectangle r{0, 0, w, h};
      image::Canvas c8(r);
      image::Rgba16Image c16(r);
      std::fill(c8.Pix().begin(), c8.Pix().end(), uint8_t{0xFF});
      std::fill(c16.Pix().begin(), c16.Pix().end(), uint8_t{0xFF});
      EXPECT_EQ(colourType(c8), 2);
      EXPECT_EQ(colourType(c16), 2);
      for (size_t i = 0; i < c8.Pix().size() / 4; ++i) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " pixel " << i);
        image::Canvas t8 = c8;
        // Only the lowest bit of one alpha is cleared, the smallest step away from opaque. The
        // colour now exceeds its alpha, which does not matter because only the colour type is
        // looked at.
        t8.Pix()[4 * i + 3] = 0xFE;
        EXPECT_EQ(colourType(t8), 6);
        // Bytes 6 and 7 are the high and low halves of alpha, giving 0xFEFF and 0xFFFE; a check of
        // the high byte alone would miss the second.
        for (size_t k : {6u, 7u}) {
          image::Rgba16Image t16 = c16;
          t16.Pix()[8 * i + k] = 0xFE;
          EXPECT_EQ(colourType(t16), 6) << "alpha byte " << k;
        }
        // Colour bytes below full count for nothing.
        image::Canvas o8 = c8;
        o8.Pix()[4 * i] = 0;
        EXPECT_EQ(colourType(o8), 2);
      }
    }
  }
}

// Premultiplied pixels written with straight alpha, by hand.
TEST(Encode, UnpremultipliesByAlpha) {
  static const struct {
    const char* Why;
    std::vector<uint8_t> Pixel;  // premultiplied R G B A
    // Worked out with division at 16 bits followed by a cut, so channel 1 under alpha 2 is 0x7FFF
    // and then 127.
    std::vector<uint8_t> Want;   // straight R G B A
  } kCases8[] = {
      {"transparent", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"colour under zero alpha is dropped", {10, 20, 30, 0}, {0, 0, 0, 0}},
      {"opaque black", {0, 0, 0, 255}, {0, 0, 0, 255}},
      {"half", {128, 64, 0, 128}, {255, 127, 0, 128}},
      {"smallest alpha", {1, 1, 0, 2}, {127, 127, 0, 2}},
      {"channel above alpha counts as alpha", {200, 0, 0, 100}, {255, 0, 0, 100}},
      {"nearly opaque", {254, 0, 0, 254}, {255, 0, 0, 254}},
      {"nearly transparent", {1, 0, 0, 1}, {255, 0, 0, 1}},
  };
  // Alone with a transparent pixel, which keeps the picture from being
  // opaque, and in rows of transparent pixels long enough for the vector
  // steps that check whether a row needs dividing at all.
  static const struct {
    // Picture width and the column that receives the pixel: at the start, inside and at the very
    // end of the row.
    int64_t Width, At;
  } kPlaces[] = {{2, 0}, {40, 0}, {40, 21}, {40, 39}};
  for (const auto& c : kCases8) {
    for (const auto& place : kPlaces) {
      SCOPED_TRACE(::testing::Message() << c.Why << " at " << place.At << " of " << place.Width);
      image::Canvas canvas({0, 0, place.Width, 1});
      std::copy(c.Pixel.begin(), c.Pixel.end(), canvas.Pix().begin() + 4 * place.At);
      const auto d = test::DecodeWithLibpng(encodeOk(canvas));
      ASSERT_TRUE(d.has_value());
      // The slice below counts four bytes per pixel, which holds only when alpha was kept.
      ASSERT_EQ(d->ColourType, 6);
      const auto at = d->Rows[0].begin() + 4 * place.At;
      EXPECT_EQ(Bytes(at, at + 4), c.Want);
    }
  }
  static const struct {
    const char* Why;
    std::vector<uint8_t> Pixel;
    // Samples are two bytes, high byte first: 0x4000 under alpha 0x8000 gives 16,384 * 65,535 /
    // 32,768, cut to 0x7FFF.
    std::vector<uint8_t> Want;
  } kCases16[] = {
      {"opaque", {0x80, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}, {0x80, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}},
      {"half", {0x40, 0x00, 0, 0, 0x80, 0x00, 0x80, 0x00}, {0x7F, 0xFF, 0, 0, 0xFF, 0xFF, 0x80, 0x00}},
      {"transparent", {0, 5, 0, 5, 0, 5, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases16) {
    SCOPED_TRACE(c.Why);
    // The second pixel stays transparent, so even the opaque case is written with alpha.
    image::Rgba16Image pic({0, 0, 2, 1});
    std::copy(c.Pixel.begin(), c.Pixel.end(), pic.Pix().begin());
    const auto d = test::DecodeWithLibpng(encodeOk(pic));
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->ColourType, 6);
    ASSERT_EQ(d->BitDepth, 16);
    EXPECT_EQ(Bytes(d->Rows[0].begin(), d->Rows[0].begin() + 8), c.Want);
  }
}

TEST(Encode, SplitsLongStreamsIntoIdatChunks) {
  // Noise does not compress: some 90 kB of stream.
  image::Gray8Image p({0, 0, 300, 300});
  std::mt19937 rng(5);
  for (uint8_t& v : p.Pix()) v = static_cast<uint8_t>(rng());
  const Bytes png = encodeOk(p);
  Stream s;
  ASSERT_TRUE(readStream(png, s));
  checkForm(s, false, s.Zlib);
  size_t idats = 0;
  for (const Chunk& c : s.Chunks) idats += c.Type == "IDAT";
  // Rounds up to whole chunks. The raw rows are 300 * 301 = 90,300 bytes, and a stream of about
  // that size needs 3.
  EXPECT_EQ(idats, (s.Zlib.size() + 32767) / 32768);
  EXPECT_GE(idats, 3u);
  const auto d = test::DecodeWithLibpng(png);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Rows, expectedRows(p, false));
}

TEST(Encode, RefusesBadPictures) {
  static const struct {
    const char* Why;
    // Bounds are given as X0, Y0, X1, Y1, so {3, 0, 3, 5} is 0 wide and {5, 0, 2, 4} is -3 wide.
    std::function<AnyPicture()> Make;
    Error Want;
  } kCases[] = {
      {"no pixels", [] { return AnyPicture(image::Gray8Image({0, 0, 0, 0})); }, Error::kBadSize},
      {"zero width", [] { return AnyPicture(image::Rgba8Image({3, 0, 3, 5})); }, Error::kBadSize},
      {"zero height", [] { return AnyPicture(image::Nrgba16Image({0, 7, 4, 7})); }, Error::kBadSize},
      {"inverted bounds", [] { return AnyPicture(image::Gray16Image({5, 0, 2, 4})); },
       Error::kBadSize},
      {"empty palette", [] { return AnyPicture(image::PalettedImage({0, 0, 2, 2}, {})); },
       Error::kBadPalette},
      {"257 entries",
       [] { return AnyPicture(image::PalettedImage({0, 0, 2, 2}, std::vector<Nrgba8>(257))); },
       Error::kBadPalette},
      {"bad size before bad palette",
       [] { return AnyPicture(image::PalettedImage({0, 0, 0, 2}, {})); }, Error::kBadSize},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Why);
    VectorSink sink;
    EXPECT_EQ(Encode(c.Make(), sink), c.Want);
    // Refusal has to come before the signature goes out, or the caller would be left with the
    // start of a useless file.
    EXPECT_TRUE(sink.Data().empty()) << "wrote before refusing";
  }
}

// A sink that stops taking bytes anywhere ends the encoding there.
TEST(Encode, StopsAtTheFirstFailedWrite) {
  image::Gray8Image p({0, 0, 300, 300});
  std::mt19937 rng(9);
  for (uint8_t& v : p.Pix()) v = static_cast<uint8_t>(rng());
  const Bytes full = encodeOk(p);
  // More than two full chunks' worth of bytes guarantees that the 40,000 limit below falls inside
  // the image data.
  ASSERT_GT(full.size(), 2 * 32768u);
  // The limits cut at chosen places: inside and just after the 8-byte signature, inside IHDR and
  // at its end (8 + 25 = 33), in the second IDAT, before the 12-byte IEND, and one byte short of
  // the end.
  for (size_t limit : {size_t{0}, size_t{7}, size_t{8}, size_t{20}, size_t{33}, size_t{40000},
                       full.size() / 2, full.size() - 12, full.size() - 1}) {
    SCOPED_TRACE(limit);
    VectorSink sink(limit);
    EXPECT_EQ(Encode(p, sink), Error::kWriteFailed);
    EXPECT_EQ(sink.WritesAfterRefusal(), 0);
    // Compares only as many bytes as the sink took, so this checks for a prefix of the full stream
    // without fixing how much of the refused write was kept.
    EXPECT_TRUE(std::equal(sink.Data().begin(), sink.Data().end(), full.begin()));
  }
  // A limit equal to the stream's size must be enough, which shows that no further bytes are
  // attempted after IEND.
  VectorSink exact(full.size());
  EXPECT_EQ(Encode(p, exact), Error::kOk);
  EXPECT_EQ(exact.Data(), full);
}

// The kind overloads and the variant give the same stream.
TEST(Encode, OverloadMatchesVariant) {
  const image::Canvas c = filled<Kind::kRgba8>({0, 0, 20, 10}, 21, 1);
  VectorSink a;
  ASSERT_EQ(Encode(c, a), Error::kOk);
  EXPECT_EQ(a.Data(), encodeOk(AnyPicture(c)));
}

// Encodings share their working memory per thread; neither a larger one
// before nor one started from inside a sink may change what is written.
class EncodingSink : public ByteSink {
 public:
  explicit EncodingSink(const AnyPicture& inner) : inner_(inner) {}
  // The nested encoding runs before bytes is copied, and that order is the point: if the span lay
  // in memory that the inner call reuses, the copy would show the damage.
  bool Write(std::span<const uint8_t> bytes) override {
    VectorSink nested;
    if (Encode(inner_, nested) != Error::kOk) return false;
    nested_sizes_.push_back(nested.Data().size());
    outer_.insert(outer_.end(), bytes.begin(), bytes.end());
    return true;
  }
  const Bytes& Outer() const { return outer_; }

 private:
  // Kept by reference, so the picture must outlive the sink; a temporary would be gone before the
  // first Write.
  const AnyPicture& inner_;
  Bytes outer_;
  std::vector<size_t> nested_sizes_;
};

TEST(Encode, WorkingMemoryReuse) {
  const AnyPicture small(filled<Kind::kRgba8>({0, 0, 30, 20}, 31, 1));
  const AnyPicture large(filled<Kind::kGray16>({0, 0, 400, 300}, 32, 0));
  Bytes fresh;
  // A new thread has not encoded anything yet, so its result serves as the baseline; join() makes
  // it complete before it is read.
  std::thread([&] { fresh = encodeOk(small); }).join();

  (void)encodeOk(large);
  EXPECT_EQ(encodeOk(small), fresh) << "after a larger picture";

  // The inner picture is the larger one, so each nested call asks for more working memory than the
  // outer encoding, which is still under way.
  EncodingSink sink(large);
  ASSERT_EQ(Encode(small, sink), Error::kOk);
  EXPECT_EQ(sink.Outer(), fresh) << "with an encoding inside every write";
}

}  // namespace
}  // namespace png
