/*
 * Checks the decoder against PNG streams assembled byte by byte, so a test can damage one field
 * and expect one particular error. Small helpers build the chunks with correct lengths and CRCs,
 * png() puts the signature in front, and Decode() then reads the result from a span or from a test
 * source. The sources below control how bytes arrive, and the recording gate controls how much
 * memory is granted. Later tests compare decoded pixels with values worked out by hand, then send
 * decoded pictures through the encoder and back. Tables of cases name each entry through
 * SCOPED_TRACE, so a failure tells which row of the table it came from.
 */
#include "png/decode.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "png/adam7.h"
#include "png/encode.h"
#include "png/header.h"
#include "png/test_util.h"

namespace png {
namespace {

using Bytes = std::vector<uint8_t>;
using image::Nrgba8;

// ---- a small PNG writer: every chunk gets its right CRC ----

Bytes be32(uint32_t v) {
  // PNG integers are big-endian, so the top byte goes first; each cast keeps the low 8 bits of its
  // shifted value. For instance 0x00000102 becomes 00 00 01 02.
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Joins the parts in the order given. Nothing is added between them, so whole streams, single
// chunks and raw fields can be mixed.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A PNG CRC covers the type and the data but not the length, so `body` starts with the type and
// the length is put in front only once the CRC is known. The length counts the data alone: three
// bytes of data make a chunk of 4 + 4 + 3 + 4 = 15 bytes.
Bytes chunk(std::string_view type, const Bytes& data) {
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  const uint32_t crc = libdeflate_crc32(0, body.data(), body.size());
  return cat({be32(static_cast<uint32_t>(data.size())), body, be32(crc)});
}

// The same chunk with one bit of its CRC flipped.
Bytes badCrc(Bytes c) {
  // The CRC is the last field, so length, type and data stay intact and the chunk still has its
  // proper extent. The argument is a copy, which leaves the caller's chunk unchanged.
  c.back() ^= 1;
  return c;
}

// The buffer is first given the size libdeflate names as its upper bound, then cut to the length
// actually written. Leaving the unused tail on would put stray bytes after the zlib stream, which
// the decoder reports as kTooMuchData.
Bytes zlib(const Bytes& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The arguments are not in the order of the chunk's fields: `interlace` comes before `compression`
// and `filter` here, but is written last. A positional call such as ihdr(2, 2, 8, 0, 0, 1)
// therefore sets compression to 1, not interlace.
Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace = 0,
           uint8_t compression = 0, uint8_t filter = 0) {
  return chunk("IHDR", cat({be32(w), be32(h), {depth, colour, compression, filter, interlace}}));
}

// The rows must already carry their filter byte in front; only the compression and the chunk
// framing are added here.
Bytes idat(const Bytes& filtered) { return chunk("IDAT", zlib(filtered)); }
Bytes iend() { return chunk("IEND", {}); }

// Adds neither IHDR nor IEND, so png({}) is the bare 8-byte signature, and an unfinished stream
// can be extended with cat().
Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Returns the payload alone, which the caller must still wrap with chunk("PLTE", ...). The alpha
// of an entry is dropped, as PLTE has no room for it; transparency goes into a separate tRNS
// chunk.
Bytes plte(std::initializer_list<Nrgba8> entries) {
  Bytes out;
  for (const Nrgba8& e : entries) {
    out.push_back(e.R);
    out.push_back(e.G);
    out.push_back(e.B);
  }
  return out;
}

// Gives a payload of any length, including counts that PLTE does not allow, such as 257. The casts
// let the values wrap, so entry 256 repeats the red of entry 0; the tests that use it for errors
// depend on the count, not on the colours.
Bytes plteOf(size_t entries) {
  Bytes out;
  for (size_t i = 0; i < entries; ++i) {
    out.push_back(static_cast<uint8_t>(i));
    out.push_back(static_cast<uint8_t>(2 * i));
    out.push_back(7);
  }
  return out;
}

// 2 x 2 grey 8: rows {10, 20} and {30, 40}, filter None.
const Bytes kGreyRows = {0, 10, 20, 0, 30, 40};

// The extra chunks go between IHDR and IDAT, the place where PLTE and tRNS are otherwise in order,
// so a case built this way fails for the chunk itself and not for its position.
Bytes grey2x2(std::initializer_list<Bytes> before_idat = {}) {
  Bytes out = png({ihdr(2, 2, 8, 0)});
  for (const Bytes& c : before_idat) out.insert(out.end(), c.begin(), c.end());
  return cat({out, idat(kGreyRows), iend()});
}

// A failed expectation here is recorded but does not stop the test, so the caller still gets
// whatever the sink had collected.
Bytes encode(const image::AnyPicture& p) {
  test::VectorSink sink;
  EXPECT_EQ(Encode(p, sink), Error::kOk);
  return sink.Data();
}

// The data of the first chunk of `type` in a stream, or nullopt.
std::optional<Bytes> findChunk(const Bytes& s, std::string_view type) {
  // A stream that cannot be split into chunks gives nullopt too, the same answer as for a missing
  // type; comparing the result with expected bytes fails in both cases.
  const auto chunks = test::SplitChunks(s);
  if (!chunks) return std::nullopt;
  for (const test::Chunk& c : *chunks) {
    if (c.Type == type) return c.Data;
  }
  return std::nullopt;
}

// Every pixel's colour, row by row.
std::vector<image::Color> colours(const image::AnyPicture& any) {
  // Reading through At() gives colours instead of stored bytes, so pictures of different kinds can
  // be compared, for example an opaque Nrgba8 with the Rgb8 it becomes after encoding.
  return std::visit(
      [](const auto& p) {
        std::vector<image::Color> out;
        const image::Rectangle b = p.Bounds();
        for (int64_t y = b.Y0; y < b.Y1; ++y) {
          for (int64_t x = b.X0; x < b.X1; ++x) out.push_back(p.At(x, y));
        }
        return out;
      },
      any);
}

// The colour type and bit depth an encoded stream declares.
std::pair<int, int> typeAndDepth(const Bytes& s) { return {s.at(25), s.at(24)}; }

// ---- the rules that make a stream fail ----

// A 3 x 1 grey picture of zeros whose IDAT holds `z` as it is. The streams
// below stand for its data {0, 0, 0, 0}: a literal 0 and a match of 3 from
// 1 back, in a fixed block or in a dynamic one (codes of two bits for 0, 1,
// 256 and 257 and one one-bit distance code), each damaged in one place.
Bytes zeros3(const Bytes& z) { return png({ihdr(3, 1, 8, 0), chunk("IDAT", z), iend()}); }

// Serves as the control for the damaged variants in the next test: if the undamaged streams failed
// as well, kBadZlib there would prove nothing. A 3 x 1 grey row of depth 8 takes one filter byte
// and three samples, the 4 bytes that each stream must inflate to.
TEST(DecodeTest, TheHandMadeStreamsAreSoundUndamaged) {
  static const Bytes kFixed = {0x78, 0x01, 0x63, 0x00, 0x02, 0x00, 0x00, 0x04, 0x00, 0x01};
  static const Bytes kDynamic = {0x78, 0x01, 0x0D, 0xE0, 0xDB, 0x92, 0x24, 0x49,
                                 0x92, 0x2C, 0xCB, 0x12, 0xFD, 0xFF, 0x4F, 0x13,
                                 0x21, 0x0B, 0x00, 0x04, 0x00, 0x01};
  for (const Bytes& z : {kFixed, kDynamic}) {
    const DecodeResult r = Decode(zeros3(z));
    ASSERT_TRUE(r.Ok()) << ToString(r.Err());
    EXPECT_EQ(std::get<image::Gray8Image>(r.Picture()).Pix()[0], 0);
  }
}

// Compares the exact error, so everything the decoder checks before the damaged spot has to be
// sound. The size cases work by counting: 2 x 3 at depth 8 needs 3 * (1 + 2) = 9 bytes and
// kGreyRows has 6, hence kTooLittleData; 2 x 1 needs 3, hence kTooMuchData.
TEST(DecodeTest, BrokenStreamsFailWithTheirOwnError) {
  const Bytes rgbRow = {0, 1, 2, 3};  // 1 x 1 truecolour 8
  // Each row is a filter byte and one byte with two 4-bit indices, the left pixel in the high
  // half: 0x10 is 1 then 0, 0x20 is 2 then 0. The depth 8 cases reuse these rows although they are
  // too short for that depth, which does not show because the palette or tRNS error ends the
  // parsing before anything is inflated.
  const Bytes indexRows = {0, 0x10, 0, 0x20};  // 2 x 2 indexed 4
  static const struct {
    const char* Name;
    Bytes File;
    Error Want;
  } kCases[] = {
      {"empty", {}, Error::kBadSignature},
      {"signature cut short", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, Error::kBadSignature},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0}, Error::kBadSignature},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0}, Error::kBadSignature},
      {"signature only", png({}), Error::kTruncated},
      {"no IEND", png({ihdr(2, 2, 8, 0), idat(kGreyRows)}), Error::kTruncated},
      {"bad CRC in IHDR", png({badCrc(ihdr(2, 2, 8, 0)), idat(kGreyRows), iend()}),
       Error::kBadCrc},
      {"bad CRC in IDAT", png({ihdr(2, 2, 8, 0), badCrc(idat(kGreyRows)), iend()}),
       Error::kBadCrc},
      {"bad CRC in IEND", png({ihdr(2, 2, 8, 0), idat(kGreyRows), badCrc(iend())}),
       Error::kBadCrc},
      {"bad CRC in tEXt", grey2x2({badCrc(chunk("tEXt", {'a', 0, 'b'}))}), Error::kBadCrc},
      {"bad CRC in an unknown chunk", grey2x2({badCrc(chunk("zzZz", {1}))}), Error::kBadCrc},
      {"bad CRC in tEXt after IDAT",
       png({ihdr(2, 2, 8, 0), idat(kGreyRows), badCrc(chunk("tEXt", {'a', 0})), iend()}),
       Error::kBadCrc},
      {"chunk length with the top bit", cat({png({ihdr(2, 2, 8, 0)}), be32(0x80000000u),
                                             {'t', 'E', 'X', 't'}}),
       Error::kChunkTooLong},
      {"chunk type with a digit", grey2x2({chunk("te5t", {})}), Error::kBadChunkType},
      {"IDAT before IHDR", png({idat(kGreyRows), ihdr(2, 2, 8, 0), iend()}), Error::kChunkOrder},
      {"tEXt before IHDR", png({chunk("tEXt", {'a', 0}), ihdr(2, 2, 8, 0), idat(kGreyRows),
                                iend()}),
       Error::kChunkOrder},
      {"two IHDR", grey2x2({ihdr(2, 2, 8, 0)}), Error::kDuplicateChunk},
      {"IDATs apart",
       [] {
         // Both halves together are a valid zlib stream, so the position of the chunks is the sole
         // fault. The tEXt between them moves the parser from kInside to kAfter, and the next IDAT
         // is then refused with kChunkOrder.
         const Bytes z = zlib(kGreyRows);
         return png({ihdr(2, 2, 8, 0), chunk("IDAT", Bytes(z.begin(), z.begin() + 4)),
                     chunk("tEXt", {'a', 0}), chunk("IDAT", Bytes(z.begin() + 4, z.end())),
                     iend()});
       }(),
       Error::kChunkOrder},
      {"PLTE after IDAT",
       png({ihdr(1, 1, 8, 2), idat(rgbRow), chunk("PLTE", plteOf(2)), iend()}),
       Error::kChunkOrder},
      {"tRNS after IDAT",
       png({ihdr(1, 1, 8, 2), idat(rgbRow), chunk("tRNS", {0, 1, 0, 2, 0, 3}), iend()}),
       Error::kChunkOrder},
      {"tRNS before PLTE", png({ihdr(2, 2, 4, 3), chunk("tRNS", {0}), chunk("PLTE", plteOf(3)),
                                idat(indexRows), iend()}),
       Error::kChunkOrder},
      {"two PLTE", png({ihdr(2, 2, 4, 3), chunk("PLTE", plteOf(3)), chunk("PLTE", plteOf(3)),
                        idat(indexRows), iend()}),
       Error::kDuplicateChunk},
      {"two tRNS", grey2x2({chunk("tRNS", {0, 1}), chunk("tRNS", {0, 1})}),
       Error::kDuplicateChunk},
      {"indexed without PLTE", png({ihdr(2, 2, 4, 3), idat(indexRows), iend()}),
       Error::kMissingPlte},
      {"no IDAT", png({ihdr(2, 2, 8, 0), iend()}), Error::kMissingIdat},
      {"IEND with data", png({ihdr(2, 2, 8, 0), idat(kGreyRows), chunk("IEND", {0})}),
       Error::kBadIend},
      {"IHDR too short", png({chunk("IHDR", Bytes(12)), idat(kGreyRows), iend()}),
       Error::kBadIhdr},
      {"IHDR too long", png({chunk("IHDR", Bytes(14)), idat(kGreyRows), iend()}),
       Error::kBadIhdr},
      {"grey depth 3", png({ihdr(2, 2, 3, 0), idat(kGreyRows), iend()}), Error::kBadDepthColour},
      {"colour type 1", png({ihdr(2, 2, 8, 1), idat(kGreyRows), iend()}),
       Error::kBadDepthColour},
      {"compression 1", png({ihdr(2, 2, 8, 0, 0, 1), idat(kGreyRows), iend()}),
       Error::kBadCompression},
      {"filter method 1", png({ihdr(2, 2, 8, 0, 0, 0, 1), idat(kGreyRows), iend()}),
       Error::kBadFilterMethod},
      {"interlace 2", png({ihdr(2, 2, 8, 0, 2), idat(kGreyRows), iend()}), Error::kBadInterlace},
      {"width 0", png({ihdr(0, 2, 8, 0), idat(kGreyRows), iend()}), Error::kBadSize},
      {"height 0", png({ihdr(2, 0, 8, 0), idat(kGreyRows), iend()}), Error::kBadSize},
      {"width with the top bit", png({ihdr(0x80000002u, 2, 8, 0), idat(kGreyRows), iend()}),
       Error::kBadSize},
      {"height with the top bit", png({ihdr(2, 0x80000000u, 8, 0), idat(kGreyRows), iend()}),
       Error::kBadSize},
      {"PLTE of 4 bytes", png({ihdr(2, 2, 4, 3), chunk("PLTE", {1, 2, 3, 4}), idat(indexRows),
                               iend()}),
       Error::kBadPlte},
      {"empty PLTE", png({ihdr(2, 2, 4, 3), chunk("PLTE", {}), idat(indexRows), iend()}),
       Error::kBadPlte},
      {"PLTE of 257 entries", png({ihdr(2, 2, 8, 3), chunk("PLTE", plteOf(257)),
                                   idat(indexRows), iend()}),
       Error::kBadPlte},
      {"PLTE of 3 entries at depth 1", png({ihdr(2, 2, 1, 3), chunk("PLTE", plteOf(3)),
                                            idat({0, 0, 0, 0}), iend()}),
       Error::kBadPlte},
      {"PLTE of 17 entries at depth 4", png({ihdr(2, 2, 4, 3), chunk("PLTE", plteOf(17)),
                                             idat(indexRows), iend()}),
       Error::kBadPlte},
      {"PLTE of 4 bytes in truecolour",
       png({ihdr(1, 1, 8, 2), chunk("PLTE", {1, 2, 3, 4}), idat(rgbRow), iend()}),
       Error::kBadPlte},
      {"PLTE in grey", grey2x2({chunk("PLTE", plteOf(2))}), Error::kPlteInGrey},
      {"PLTE in grey with alpha", png({ihdr(1, 1, 8, 4), chunk("PLTE", plteOf(2)),
                                       idat({0, 1, 2}), iend()}),
       Error::kPlteInGrey},
      {"tRNS in grey with alpha", png({ihdr(1, 1, 8, 4), chunk("tRNS", {0, 1}), idat({0, 1, 2}),
                                       iend()}),
       Error::kTrnsWithAlpha},
      {"tRNS in truecolour with alpha", png({ihdr(1, 1, 8, 6), chunk("tRNS", {0, 1, 0, 2, 0, 3}),
                                             idat({0, 1, 2, 3, 4}), iend()}),
       Error::kTrnsWithAlpha},
      {"tRNS of 1 byte in grey", grey2x2({chunk("tRNS", {0})}), Error::kBadTrns},
      {"tRNS of 6 bytes in grey", grey2x2({chunk("tRNS", {0, 1, 0, 2, 0, 3})}), Error::kBadTrns},
      {"tRNS of 2 bytes in truecolour",
       png({ihdr(1, 1, 8, 2), chunk("tRNS", {0, 1}), idat(rgbRow), iend()}), Error::kBadTrns},
      {"tRNS of 257 bytes in indexed", png({ihdr(2, 2, 8, 3), chunk("PLTE", plteOf(3)),
                                            chunk("tRNS", Bytes(257, 7)), idat(indexRows),
                                            iend()}),
       Error::kBadTrns},
      {"IDAT not zlib", png({ihdr(2, 2, 8, 0), chunk("IDAT", {1, 2, 3, 4, 5}), iend()}),
       Error::kBadZlib},
      {"empty IDAT", png({ihdr(2, 2, 8, 0), chunk("IDAT", {}), iend()}), Error::kBadZlib},
      {"one row short", png({ihdr(2, 3, 8, 0), idat(kGreyRows), iend()}),
       Error::kTooLittleData},
      {"half a row short", png({ihdr(2, 2, 8, 0), idat({0, 10, 20, 0, 30}), iend()}),
       Error::kTooLittleData},
      {"one row too many", png({ihdr(2, 1, 8, 0), idat(kGreyRows), iend()}),
       Error::kTooMuchData},
      {"one byte too many", png({ihdr(2, 2, 8, 0), idat(cat({kGreyRows, {0}})), iend()}),
       Error::kTooMuchData},
      {"bytes after the zlib stream",
       png({ihdr(2, 2, 8, 0), chunk("IDAT", cat({zlib(kGreyRows), {0, 0}})), iend()}),
       Error::kTooMuchData},
      {"literal/length 286", zeros3({0x78, 0x01, 0x63, 0x18, 0x03, 0x00, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"literal/length 287", zeros3({0x78, 0x01, 0x63, 0x18, 0x07, 0x00, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"distance 30", zeros3({0x78, 0x01, 0x63, 0x00, 0x3E, 0x00, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"distance 31", zeros3({0x78, 0x01, 0x63, 0x00, 0x7E, 0x00, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"287 literal/length codes",
       zeros3({0x78, 0x01, 0xF5, 0xE0, 0xDB, 0x92, 0x24, 0x49, 0x92, 0x2C, 0xCB, 0x12,
               0xFD, 0xFF, 0x4F, 0x13, 0x7D, 0x09, 0xB2, 0x00, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"code length 16 repeated past the count",
       zeros3({0x78, 0x01, 0x0D, 0xE0, 0xDB, 0x92, 0x24, 0x49, 0x92, 0x2C, 0xCB,
               0x12, 0xFD, 0xFF, 0x4F, 0x13, 0x5D, 0x58, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"code length 18 repeated past the count",
       zeros3({0x78, 0x01, 0x0D, 0xE0, 0xDB, 0x92, 0x24, 0x49, 0x92, 0x2C, 0xCB, 0x12,
               0xFD, 0xFF, 0x4F, 0x13, 0x7D, 0x00, 0x0B, 0x00, 0x04, 0x00, 0x01}),
       Error::kBadZlib},
      {"filter type 5", png({ihdr(2, 2, 8, 0), idat({0, 10, 20, 5, 30, 40}), iend()}),
       Error::kBadFilterType},
      {"interlaced, one pass short",  // 2 x 2 has passes 1, 6 and 7: 2 + 2 + 3 bytes
       png({ihdr(2, 2, 8, 0, 1), idat({0, 1, 0, 2}), iend()}), Error::kTooLittleData},
  };
  // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run reports all the
  // cases that fail.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const DecodeResult r = Decode(c.File);
    EXPECT_EQ(r.Err(), c.Want) << ToString(r.Err());
  }
}

TEST(DecodeTest, AdlerMismatchIsDamage) {
  // The damage is done before chunk() computes the CRC, so the chunk passes its own check and the
  // checksum inside the zlib stream is the one that has to catch it.
  Bytes z = zlib(kGreyRows);
  z.back() ^= 0x01;  // the last byte of the Adler-32
  EXPECT_EQ(Decode(png({ihdr(2, 2, 8, 0), chunk("IDAT", z), iend()})).Err(), Error::kBadZlib);
}

// Every prefix of a good stream that stops before the end of IEND fails.
TEST(DecodeTest, EveryCutBeforeTheEndOfIendFails) {
  // The tEXt chunk makes the cuts fall inside a chunk that the decoder drops as well as inside
  // those it uses. The whole file must decode first, or the failures below could have another
  // cause.
  const Bytes file = grey2x2({chunk("tEXt", {'k', 0, 'v'})});
  ASSERT_TRUE(Decode(file).Ok());
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    const DecodeResult r = Decode(std::span(file).first(n));
    // With fewer than 8 bytes the signature itself is incomplete. From 8 on it has been accepted,
    // and the reader runs out in or between the chunks; even a cut one byte before the end, inside
    // the CRC of IEND, has to count as truncated.
    EXPECT_EQ(r.Err(), n < 8 ? Error::kBadSignature : Error::kTruncated);
    // Decode() leaves the format empty when the signature fails and sets it to "png" for any later
    // error, so a caller can tell a foreign file from a damaged PNG.
    EXPECT_EQ(r.Format(), n < 8 ? "" : "png");
  }
}

// Tries all 256 * 256 = 65536 pairs on ParseHeader directly, without building and decoding a
// stream for each.
TEST(DecodeTest, HeaderTableOfDepthsAndColourTypes) {
  static const struct {
    uint8_t Colour;
    std::vector<uint8_t> Depths;
  } kAllowed[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}},
                  {6, {8, 16}}};
  // The counters are int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int colour = 0; colour < 256; ++colour) {
    for (int depth = 0; depth < 256; ++depth) {
      bool want = false;
      for (const auto& a : kAllowed) {
        // A colour type that is not in the table matches no entry, so `want` stays false for all
        // of its depths.
        if (a.Colour != colour) continue;
        for (uint8_t d : a.Depths) want = want || d == depth;
      }
      SCOPED_TRACE(testing::Message() << "colour " << colour << " depth " << depth);
      // Width, height and the three method bytes are all valid, which leaves depth and colour as
      // the only possible fault. On the wire the depth comes before the colour type, the reverse
      // of the loops.
      const Bytes data = cat({be32(1), be32(1),
                              {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour), 0, 0, 0}});
      EXPECT_EQ(ParseHeader(data).Err, want ? Error::kOk : Error::kBadDepthColour);
    }
  }
}

// Sizes whose byte counts overflow fail at the header; sizes that fit but
// are far beyond what the data could inflate to fail before the picture is
// allocated (under AddressSanitizer a 16 GiB allocation would abort).
TEST(DecodeTest, HugeDeclaredSizesFailCheaply) {
  // The first two sizes overflow: about 2^31 pixels of 8 bytes make a row of 2^34 bytes, and 2^31
  // such rows need 2^65. The 65536 x 65536 cases fit in 64 bits but need over 2^34 bytes; divided
  // by 1032 that calls for some 16.6 million bytes of input, so inflate() gives up before it
  // allocates its buffer.
  static const struct {
    const char* Name;
    uint32_t Width, Height;
    uint8_t Depth, Colour, Interlace;
    Error Want;
  } kCases[] = {
      {"rows overflow", 0x7FFFFFFFu, 0x7FFFFFFFu, 16, 6, 0, Error::kTooLarge},
      {"interlaced rows overflow", 0x7FFFFFFFu, 0x7FFFFFFFu, 16, 6, 1, Error::kTooLarge},
      {"16 GiB from 20 bytes", 65536, 65536, 8, 6, 0, Error::kTooLittleData},
      {"16 GiB interlaced", 65536, 65536, 8, 6, 1, Error::kTooLittleData},
      {"2 GiB of 1-bit grey", 0x7FFFFFFFu, 8, 1, 0, 0, Error::kTooLittleData},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The data is 64 zero bytes, compressed to even less, and stays the same for all the sizes;
    // only the header changes.
    const Bytes file = png({ihdr(c.Width, c.Height, c.Depth, c.Colour, c.Interlace),
                            idat(Bytes(64, 0)), iend()});
    EXPECT_EQ(Decode(file).Err(), c.Want);
  }
}

// A picture that inflates far beyond its compressed size makes the decoder
// grow its buffer; the data counts are still exact.
TEST(DecodeTest, HighlyCompressedDataIsCountedExactly) {
  // The data for 2100 rows is 2100 * 2101 = 4412100 bytes, nearly all zero. It compresses close to
  // the limit of deflate, so the early ratio check in inflate() must not turn away the exact case.
  const uint32_t w = 2100;
  static const struct {
    const char* Name;
    uint32_t Rows;  // rows in the data, against 2100 declared
    Error Want;
  } kCases[] = {
      {"exact", 2100, Error::kOk},
      {"one row short", 2099, Error::kTooLittleData},
      {"one row more", 2101, Error::kTooMuchData},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Each row is w samples and a filter byte of 0, hence w + 1. The two wrong cases are off by a
    // whole row of 2101 bytes.
    Bytes rows(size_t{c.Rows} * (w + 1), 0);
    // The last byte of the data is the last pixel of the last row, so the 9 shows up only if
    // inflating and unfiltering reach the very end.
    rows.back() = 9;
    const DecodeResult r = Decode(png({ihdr(w, 2100, 8, 0), idat(rows), iend()}));
    ASSERT_EQ(r.Err(), c.Want);
    // A failed result holds no picture, and Picture() requires Ok(), so the pixels are looked at
    // in the exact case alone.
    if (r.Ok()) {
      const auto& g = std::get<image::Gray8Image>(r.Picture());
      EXPECT_EQ(g.Row(2099)[w - 1], 9);
      EXPECT_EQ(g.Row(2099)[w - 2], 0);
    }
  }
}

// A source that hands out one byte per call, or fails after `fail_at` bytes.
class TrickleSource : public ByteSource {
 public:
  // Keeps a reference to the bytes, not a copy, so the vector passed in must outlive the source; a
  // temporary would not do.
  TrickleSource(const Bytes& data, size_t fail_at = SIZE_MAX) : data_(data), fail_at_(fail_at) {}
  std::optional<size_t> Read(std::span<uint8_t> buf) override {
    // The failure is tested before the end of the data, so a `fail_at` equal to the size gives a
    // failed read and not a plain end. nullopt means the read failed; 0 means there is nothing
    // more.
    if (at_ >= fail_at_) return std::nullopt;
    if (at_ == data_.size() || buf.empty()) return 0;
    buf[0] = data_[at_++];
    return 1;
  }

 private:
  const Bytes& data_;
  size_t fail_at_;
  size_t at_ = 0;
};

// One byte per call forces the reader to put together the signature, the chunk heads and the CRCs
// from many short reads.
TEST(DecodeTest, ReadsFromASourceByteByByte) {
  const Bytes file = grey2x2({chunk("tEXt", {'k', 0, 'v'})});
  TrickleSource in(file);
  const DecodeResult r = Decode(in);
  ASSERT_TRUE(r.Ok()) << ToString(r.Err());
  const auto& g = std::get<image::Gray8Image>(r.Picture());
  EXPECT_EQ(Bytes(g.Pix().begin(), g.Pix().end()), (Bytes{10, 20, 30, 40}));

  // Signature and IHDR take 8 + 25 = 33 bytes, so the failure after 40 comes 7 bytes into the
  // 8-byte head of tEXt. A source that fails must be told apart from one that ends: kReadFailed,
  // not kTruncated.
  TrickleSource failing(file, 40);
  EXPECT_EQ(Decode(failing).Err(), Error::kReadFailed);
}

// ---- the memory gate ----

// Grants up to `limit` bytes in all and notes what it is asked.
class RecordingGate : public MemoryGate {
 public:
  explicit RecordingGate(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool ReservePicture(image::Kind kind, const image::Rectangle& bounds, size_t bytes) override {
    ++pictures;
    Kind = kind;
    Bounds = bounds;
    return take(bytes);
  }
  bool ReserveMore(size_t bytes) override {
    // The request is noted before it is decided, so a refused one is in `more` too, while `held`
    // counts granted bytes alone.
    more.push_back(bytes);
    return take(bytes);
  }

  int pictures = 0;
  // Starts as kGray8, which differs from the kNrgba8 the test expects, so a gate that was never
  // asked cannot pass for one that was.
  image::Kind Kind = image::Kind::kGray8;
  image::Rectangle Bounds;
  std::vector<size_t> more;
  size_t held = 0;

 private:
  bool take(size_t n) {
    // Compares with what is left instead of adding first, since held + n could wrap with a limit
    // of SIZE_MAX. `held` never exceeds `limit_`, so the subtraction cannot wrap either.
    if (n > limit_ - held) return false;
    held += n;
    return true;
  }
  size_t limit_;
};

// A source that counts what is read of it and, unlike a span, tells
// nothing of what is left.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(const Bytes& data) : in_(data) {}
  std::optional<size_t> Read(std::span<uint8_t> buf) override {
    // Hands out at most 7 bytes a call, so a decoder that asks for a large buffer still cannot run
    // far ahead, and `read` stays close to what it needed.
    const std::optional<size_t> n = in_.Read(buf.first(std::min<size_t>(buf.size(), 7)));
    if (n) read += *n;
    return n;
  }
  size_t read = 0;

 private:
  SpanSource in_;
};

// Asked once, before the data, for the inflated data and the picture; the
// data is read only once that is granted.
TEST(DecodeTest, TheGateIsAskedForThePictureBeforeItsData) {
  // The tRNS chunk changes the kind from Gray8 to Nrgba8 and the picture from 4 bytes to 4 * 4 =
  // 16. The gate can report the right kind only if it is asked after tRNS has been parsed.
  const Bytes head = png({ihdr(2, 2, 8, 0), chunk("tRNS", {0, 30})});
  const Bytes file = cat({head, idat(kGreyRows), iend()});
  RecordingGate gate;
  SpanSource in(file);
  const DecodeResult r = Decode(in, &gate);
  ASSERT_TRUE(r.Ok()) << ToString(r.Err());
  EXPECT_EQ(gate.pictures, 1);
  EXPECT_EQ(gate.Kind, image::Kind::kNrgba8);
  EXPECT_EQ(gate.Bounds, (image::Rectangle{0, 0, 2, 2}));
  // The data of 6 bytes with the picture of 16, or the rest of the stream
  // after the IDAT head (the source's hint) with the data.
  EXPECT_GE(gate.held, std::max<size_t>(6 + 16, file.size() - head.size() - 8 + 6));
  // The hint let the parser reserve room for the whole rest of the stream, and the IDAT data is
  // shorter than that, so the buffer never has to grow.
  EXPECT_TRUE(gate.more.empty());

  // A limit of 0 refuses any request above zero bytes, so the decoding must stop at the first
  // IDAT.
  RecordingGate refusing(0);
  CountingSource counted(file);
  EXPECT_EQ(Decode(counted, &refusing).Err(), Error::kOverBudget);
  EXPECT_LE(counted.read, head.size() + 8 + 7);  // the IDAT head, and a read at most beyond it
}

// Without a hint, each growth of the compressed data is asked for first.
TEST(DecodeTest, CompressedDataGrowsOnlyAsTheGateAllows) {
  // 1000 x 5 grey pixels of depth 8 need 5 * 1001 = 5005 bytes with the filter bytes, so the zeros
  // are a complete picture.
  const Bytes z = zlib(Bytes(5005, 0));
  // More than 20 bytes makes the first half at least 10, which is above the 4 bytes that the
  // refusing gate has left over after the picture.
  ASSERT_GT(z.size(), 20u);
  const size_t half = z.size() / 2;
  const Bytes file =
      png({ihdr(1000, 5, 8, 0), chunk("IDAT", Bytes(z.begin(), z.begin() + static_cast<ptrdiff_t>(half))),
           chunk("IDAT", Bytes(z.begin() + static_cast<ptrdiff_t>(half), z.end())), iend()});
  static const struct {
    const char* Name;
    size_t Limit;
    Error Want;
  } kCases[] = {{"granted", SIZE_MAX, Error::kOk}, {"refused", 5005 + 5000 + 4, Error::kOverBudget}};
  // Without a hint the first request is for 5005 inflated bytes plus 5000 pixels, 10005 in all.
  // The limit of 10009 grants that and leaves 4, so the refusal comes from ReserveMore when the
  // first IDAT needs room, and not from ReservePicture.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    RecordingGate gate(c.Limit);
    CountingSource in(file);
    EXPECT_EQ(Decode(in, &gate).Err(), c.Want);
    // Holds in the refused case as well, because the gate notes a request before it turns it down.
    // It has to be an ASSERT for the sum below to mean anything.
    ASSERT_FALSE(gate.more.empty());
    size_t asked = 0;
    for (size_t m : gate.more) asked += m;
    if (c.Want == Error::kOk) {
      // Each growth is asked for at its full new size, so the requests together come to at least
      // the length of the compressed stream.
      EXPECT_GE(asked, z.size());
    }
  }
}

TEST(DecodeTest, AHugePictureIsRefusedBeforeAnythingIsAllocated) {
  RecordingGate gate(size_t{1} << 30);
  // The same size without a gate fails with kTooLittleData. With one, the gate is asked at the
  // first IDAT, before any inflating, for 16 GiB of data plus 16 GiB of pixels against a limit of
  // 1 GiB, so kOverBudget comes first.
  const Bytes file = png({ihdr(65536, 65536, 8, 6), idat(Bytes(64, 0)), iend()});
  SpanSource in(file);
  EXPECT_EQ(Decode(in, &gate).Err(), Error::kOverBudget);
  EXPECT_EQ(gate.pictures, 1);
  // Nothing was granted, so the single request counted above was refused whole.
  EXPECT_EQ(gate.held, 0u);
}

// ---- what a good stream decodes to ----

template <class P>
Bytes pixOf(const DecodeResult& r) {
  // std::get throws when the picture is of another kind, so each use checks the kind along with
  // the bytes. The bytes come row after row without filter bytes, 16-bit samples high byte first.
  const auto& p = std::get<P>(r.Picture());
  return Bytes(p.Pix().begin(), p.Pix().end());
}

// All the cases carry the same four pixels and must give the same picture. The ones with extra
// bytes at the end show that reading stops at IEND, even when a second valid stream follows.
TEST(DecodeTest, DroppedChunksAndTrailingBytesChangeNothing) {
  static const struct {
    const char* Name;
    Bytes File;
  } kCases[] = {
      {"plain", grey2x2()},
      {"bytes after IEND", cat({grey2x2(), {0xDE, 0xAD, 0xBE, 0xEF}})},
      {"a second stream after IEND", cat({grey2x2(), grey2x2()})},
      {"gAMA, pHYs and tEXt", grey2x2({chunk("gAMA", be32(45455)),
                                       chunk("pHYs", cat({be32(1), be32(1), {1}})),
                                       chunk("tEXt", {'k', 0, 'v'})})},
      {"an unknown critical chunk", grey2x2({chunk("ZZZZ", {1, 2, 3})})},
      {"ancillary chunks after IDAT",
       png({ihdr(2, 2, 8, 0), idat(kGreyRows), chunk("tIME", Bytes(7)), iend()})},
      {"IDAT split three ways",
       [] {
         // The empty IDAT in the middle adds no data but still counts as one of the run, so the
         // parser stays in kInside and takes the third.
         const Bytes z = zlib(kGreyRows);
         return png({ihdr(2, 2, 8, 0), chunk("IDAT", Bytes(z.begin(), z.begin() + 3)),
                     chunk("IDAT", {}), chunk("IDAT", Bytes(z.begin() + 3, z.end())), iend()});
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const DecodeResult r = Decode(c.File);
    ASSERT_TRUE(r.Ok()) << ToString(r.Err());
    EXPECT_EQ(r.Format(), "png");
    EXPECT_EQ(pixOf<image::Gray8Image>(r), (Bytes{10, 20, 30, 40}));
  }
}

TEST(DecodeTest, PlteInTruecolourIsCheckedAndDropped) {
  // Five entries are fine here, as a truecolour picture allows up to 256 whatever its depth. The
  // palette must leave no trace: the result is Rgb8 with the samples as they were.
  const DecodeResult r =
      Decode(png({ihdr(1, 1, 8, 2), chunk("PLTE", plteOf(5)), idat({0, 1, 2, 3}), iend()}));
  ASSERT_TRUE(r.Ok()) << ToString(r.Err());
  EXPECT_EQ(pixOf<image::Rgb8Image>(r), (Bytes{1, 2, 3}));
}

// Repeating the bits maps the largest sample to 255 at each depth. At depth 2 the sample 01
// becomes 01010101 = 85 and 10 becomes 170; at depth 4 the sample 8 becomes 0x88 = 136 and 0xE
// becomes 0xEE = 238.
TEST(DecodeTest, GreyBelowEightBitsWidensByReplication) {
  static const struct {
    uint8_t Depth;
    Bytes Row;  // 4 pixels, filter None
    Bytes Want;
  } kCases[] = {
      {1, {0, 0b1010'0000}, {255, 0, 255, 0}},
      {2, {0, 0b00'01'10'11}, {0, 85, 170, 255}},
      {4, {0, 0x0F, 0x8E}, {0, 255, 136, 238}},
      {8, {0, 0, 7, 128, 255}, {0, 7, 128, 255}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(int{c.Depth});
    const DecodeResult r = Decode(png({ihdr(4, 1, c.Depth, 0), idat(c.Row), iend()}));
    ASSERT_TRUE(r.Ok()) << ToString(r.Err());
    EXPECT_EQ(pixOf<image::Gray8Image>(r), c.Want);
  }
}

// A transparent grey or colour is compared at the picture's own depth.
TEST(DecodeTest, ColourKeysBecomeAlpha) {
  // The samples are 0, F, E, 0 and the key is E, so only the third pixel gets alpha 0. It keeps
  // its widened grey of 238, since the alpha is straight and the colour is not cleared.
  const DecodeResult grey4 =
      Decode(png({ihdr(4, 1, 4, 0), chunk("tRNS", {0, 0x0E}), idat({0, 0x0F, 0xE0}), iend()}));
  ASSERT_TRUE(grey4.Ok()) << ToString(grey4.Err());
  EXPECT_EQ(pixOf<image::Nrgba8Image>(grey4),
            (Bytes{0, 0, 0, 255, 255, 255, 255, 255, 238, 238, 238, 0, 0, 0, 0, 255}));

  // The two greys, 0x1234 and 0x1235, differ in the low byte alone, so a comparison of the high
  // bytes would make both transparent.
  const DecodeResult grey16 = Decode(
      png({ihdr(2, 1, 16, 0), chunk("tRNS", {0x12, 0x34}), idat({0, 0x12, 0x34, 0x12, 0x35}),
           iend()}));
  ASSERT_TRUE(grey16.Ok());
  EXPECT_EQ(pixOf<image::Nrgba16Image>(grey16),
            (Bytes{0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0, 0,  //
                   0x12, 0x35, 0x12, 0x35, 0x12, 0x35, 0xFF, 0xFF}));

  // The second pixel has the key's red and green but a blue of 4 instead of 3 and must stay
  // opaque: all three samples have to match.
  const DecodeResult rgb8 = Decode(png({ihdr(2, 1, 8, 2), chunk("tRNS", {0, 1, 0, 2, 0, 3}),
                                        idat({0, 1, 2, 3, 1, 2, 4}), iend()}));
  ASSERT_TRUE(rgb8.Ok());
  EXPECT_EQ(pixOf<image::Nrgba8Image>(rgb8), (Bytes{1, 2, 3, 0, 1, 2, 4, 255}));

  const DecodeResult rgb16 =
      Decode(png({ihdr(1, 1, 16, 2), chunk("tRNS", {1, 1, 2, 2, 3, 3}),
                  idat({0, 1, 1, 2, 2, 3, 3}), iend()}));
  ASSERT_TRUE(rgb16.Ok());
  EXPECT_EQ(pixOf<image::Nrgba16Image>(rgb16), (Bytes{1, 1, 2, 2, 3, 3, 0, 0}));
}

// A key's bits above the picture's depth take no part: only its low bits
// are compared with the samples.
TEST(DecodeTest, ColourKeysAreCutToTheBitDepth) {
  // keyOf() masks each key sample to the depth. For grey 4 the key 0x00EE & 0x0F is 0xE, so of the
  // samples E and 3 the first turns transparent at 238 and the second stays opaque at 51. Each
  // case has a pixel that matches and one that does not, so neither an ignored key nor one that
  // matches everything can pass.
  static const struct {
    const char* Name;
    Bytes File;
    Bytes Want;  // Nrgba8 pixels
  } kCases[] = {
      {"grey 8, key 0x0100",
       png({ihdr(2, 1, 8, 0), chunk("tRNS", {0x01, 0x00}), idat({0, 0x00, 0x80}), iend()}),
       {0, 0, 0, 0, 0x80, 0x80, 0x80, 255}},
      {"grey 4, key 0x00EE",
       png({ihdr(2, 1, 4, 0), chunk("tRNS", {0, 0xEE}), idat({0, 0xE3}), iend()}),
       {238, 238, 238, 0, 51, 51, 51, 255}},
      {"grey 2, key 0xFFFE",
       png({ihdr(2, 1, 2, 0), chunk("tRNS", {0xFF, 0xFE}), idat({0, 0b10'01'0000}), iend()}),
       {170, 170, 170, 0, 85, 85, 85, 255}},
      {"grey 1, key 0x8001",
       png({ihdr(2, 1, 1, 0), chunk("tRNS", {0x80, 0x01}), idat({0, 0b01'000000}), iend()}),
       {0, 0, 0, 255, 255, 255, 255, 0}},
      {"truecolour 8, key 0x0101 0xFF02 0x1003",
       png({ihdr(2, 1, 8, 2), chunk("tRNS", {0x01, 0x01, 0xFF, 0x02, 0x10, 0x03}),
            idat({0, 1, 2, 3, 1, 2, 4}), iend()}),
       {1, 2, 3, 0, 1, 2, 4, 255}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const DecodeResult r = Decode(c.File);
    ASSERT_TRUE(r.Ok()) << ToString(r.Err());
    EXPECT_EQ(pixOf<image::Nrgba8Image>(r), c.Want);
  }
}

TEST(DecodeTest, AlphaChannelsComeOutStraight) {
  // The first pixel has alpha 0 and still reads 9, 9, 9; premultiplied it would be 0, 0, 0.
  const DecodeResult ga8 = Decode(png({ihdr(2, 1, 8, 4), idat({0, 9, 0, 200, 128}), iend()}));
  ASSERT_TRUE(ga8.Ok());
  EXPECT_EQ(pixOf<image::Nrgba8Image>(ga8), (Bytes{9, 9, 9, 0, 200, 200, 200, 128}));

  // The grey 0x0102 is copied to red, green and blue as a pair of bytes, followed by the alpha
  // 0x0304. Distinct bytes make a swapped order visible.
  const DecodeResult ga16 = Decode(png({ihdr(1, 1, 16, 4), idat({0, 1, 2, 3, 4}), iend()}));
  ASSERT_TRUE(ga16.Ok());
  EXPECT_EQ(pixOf<image::Nrgba16Image>(ga16), (Bytes{1, 2, 1, 2, 1, 2, 3, 4}));

  const DecodeResult rgba16 =
      Decode(png({ihdr(1, 1, 16, 6), idat({0, 1, 2, 3, 4, 5, 6, 7, 8}), iend()}));
  ASSERT_TRUE(rgba16.Ok());
  EXPECT_EQ(pixOf<image::Nrgba16Image>(rgba16), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  // Without an alpha channel or a tRNS the picture has no alpha to store, so 16-bit truecolour
  // comes out as Rgb16 with 6 bytes a pixel.
  const DecodeResult rgb16 = Decode(png({ihdr(1, 1, 16, 2), idat({0, 1, 2, 3, 4, 5, 6}), iend()}));
  ASSERT_TRUE(rgb16.Ok());
  EXPECT_EQ(pixOf<image::Rgb16Image>(rgb16), (Bytes{1, 2, 3, 4, 5, 6}));
}

// The palette can grow in two steps: tRNS lengthens it while the chunks are parsed, and
// coverIndices() lengthens it again once the pixels are known. With one PLTE entry, two alphas and
// an index of 3 it goes from 1 to 2 to 4 entries; the second is black with alpha 8, the last two
// are opaque black.
TEST(DecodeTest, PalettesLengthenToCoverIndicesAndTrns) {
  static const struct {
    const char* Name;
    uint8_t Depth;
    Bytes Plte;
    // nullopt leaves the chunk out, while empty Bytes write a tRNS chunk of length 0. The decoder
    // accepts both, and both leave all the PLTE entries opaque.
    std::optional<Bytes> Trns;
    Bytes Rows;  // 2 x 1
    Bytes WantIndices;
    std::vector<Nrgba8> WantPalette;
  } kCases[] = {
      {"indices inside", 8, plte({{1, 2, 3}, {4, 5, 6}}), std::nullopt, {0, 1, 0}, {1, 0},
       {{1, 2, 3, 255}, {4, 5, 6, 255}}},
      {"index beyond the palette", 8, plte({{1, 2, 3}, {4, 5, 6}}), std::nullopt, {0, 0, 4},
       {0, 4}, {{1, 2, 3, 255}, {4, 5, 6, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
      {"4-bit index beyond", 4, plte({{1, 2, 3}}), std::nullopt, {0, 0x02}, {0, 2},
       {{1, 2, 3, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
      {"tRNS shorter", 8, plte({{1, 2, 3}, {4, 5, 6}}), Bytes{7}, {0, 0, 1}, {0, 1},
       {{1, 2, 3, 7}, {4, 5, 6, 255}}},
      {"tRNS longer", 8, plte({{1, 2, 3}}), Bytes{7, 8, 9}, {0, 0, 0}, {0, 0},
       {{1, 2, 3, 7}, {0, 0, 0, 8}, {0, 0, 0, 9}}},
      {"tRNS longer, index further", 8, plte({{1, 2, 3}}), Bytes{7, 8}, {0, 3, 0}, {3, 0},
       {{1, 2, 3, 7}, {0, 0, 0, 8}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
      {"empty tRNS", 1, plte({{1, 2, 3}, {4, 5, 6}}), Bytes{}, {0, 0b0100'0000}, {0, 1},
       {{1, 2, 3, 255}, {4, 5, 6, 255}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Bytes file = png({ihdr(2, 1, c.Depth, 3), chunk("PLTE", c.Plte)});
    // For an indexed picture tRNS is in order only after PLTE and before IDAT, so it is added at
    // this point.
    if (c.Trns) file = cat({file, chunk("tRNS", *c.Trns)});
    file = cat({file, idat(c.Rows), iend()});
    const DecodeResult r = Decode(file);
    ASSERT_TRUE(r.Ok()) << ToString(r.Err());
    const auto& p = std::get<image::PalettedImage>(r.Picture());
    // The decoded picture stores one index per byte whatever the depth, so the packed byte
    // 0b01000000 at depth 1 comes out as 0, 1.
    EXPECT_EQ(Bytes(p.Pix().begin(), p.Pix().end()), c.WantIndices);
    EXPECT_EQ(p.Palette(), c.WantPalette);
  }
}

// Writes `raw` (unfiltered rows of bpp-byte pixels) as Adam7 passes, every
// row with filter Sub so that unfiltering is exercised per pass.
Bytes interlace(const Bytes& raw, uint32_t w, uint32_t h, size_t bpp) {
  Bytes out;
  for (const Adam7Pass& p : kAdam7) {
    const uint32_t cols = p.Columns(w);
    // A pass without columns writes nothing at all, not even its filter bytes. The decoder skips
    // such a pass without moving its data pointer, so stray filter bytes here would shift all
    // later passes.
    for (uint32_t j = 0; j < p.Rows(h) && cols > 0; ++j) {
      out.push_back(1);
      const uint32_t y = p.Y0 + j * p.Dy;
      for (uint32_t i = 0; i < cols; ++i) {
        // Turns pixel i of the pass into its place in the full picture: row y, column X0 + i * Dx,
        // counted in pixels and then scaled to bytes.
        const size_t at = (size_t{y} * w + p.X0 + i * p.Dx) * bpp;
        for (size_t k = 0; k < bpp; ++k) {
          // The left neighbour is the previous pixel of the pass, not of the picture, so it lies
          // Dx pixels back in `raw`. In the first pass, where Dx is 8, that is 24 bytes for 3-byte
          // pixels. The first pixel of a row has no neighbour and uses 0.
          const uint8_t left = i == 0 ? 0 : raw[at - p.Dx * bpp + k];
          // Filter arithmetic is modulo 256: a sample of 5 after one of 10 is stored as 251, and
          // adding 10 again wraps back to 5.
          out.push_back(static_cast<uint8_t>(raw[at + k] - left));
        }
      }
    }
  }
  return out;
}

// The sizes include ones where some passes are empty: 1 x 1 has a pixel in the first pass alone,
// and 1 x 17 has nothing in the passes that start to the right of column 0.
TEST(DecodeTest, InterlacedEqualsPlain) {
  static const struct {
    uint32_t W, H;
  } kSizes[] = {{1, 1}, {2, 3}, {5, 1}, {8, 8}, {13, 11}, {1, 17}};
  for (const auto& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.W << " x " << s.H);
    Bytes raw;
    Bytes plain;
    for (uint32_t y = 0; y < s.H; ++y) {
      plain.push_back(0);
      for (uint32_t x = 0; x < s.W * 3; ++x) {
        // x counts bytes here, not pixels, so the three samples of a pixel differ. `plain` gets
        // the same bytes as `raw` plus a filter byte per row, which makes the two encodings
        // describe one picture.
        raw.push_back(static_cast<uint8_t>(x * 37 + y * 11));
        plain.push_back(raw.back());
      }
    }
    const DecodeResult a = Decode(png({ihdr(s.W, s.H, 8, 2), idat(plain), iend()}));
    const DecodeResult b =
        Decode(png({ihdr(s.W, s.H, 8, 2, 1), idat(interlace(raw, s.W, s.H, 3)), iend()}));
    ASSERT_TRUE(a.Ok()) << ToString(a.Err());
    ASSERT_TRUE(b.Ok()) << ToString(b.Err());
    EXPECT_EQ(pixOf<image::Rgb8Image>(a), pixOf<image::Rgb8Image>(b));
  }
}

// ---- decoded, then encoded again ----

// Opaque 8-bit canvases of every width up to a few past the four-pixel
// steps that spread and gather RGB, of smooth rows that Paeth and the other
// filters share: written as RGB, read back as libpng reads them and as our
// decoder does, in runs of rows long and short.
TEST(DecodeTest, TruecolourRoundTripsAtEveryWidth) {
  for (int64_t w = 1; w <= 21; ++w) {
    for (int64_t h : {1, 2, 3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << w << " x " << h);
      image::Canvas c({0, 0, w, h});
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          // A canvas holds four bytes a pixel, so pixel x starts at byte 4 * x of its row.
          uint8_t* p = c.Row(y).data() + 4 * x;
          p[0] = static_cast<uint8_t>(7 * x + 3 * y);
          p[1] = static_cast<uint8_t>(x * y + (x ^ y));
          p[2] = static_cast<uint8_t>(200 - 5 * y + (x * x) % 7);
          // Full alpha everywhere is what lets the encoder drop the channel and write RGB, which
          // the check of the colour type below relies on.
          p[3] = 0xFF;
        }
      }
      const Bytes file = encode(c);
      // The pair is colour type, then depth: 2 is truecolour. Were alpha written as well, the
      // first number would be 6 and the RGB paths would go untested.
      EXPECT_EQ(typeAndDepth(file), std::make_pair(2, 8));
      // libpng reads the file independently of our decoder, so a fault in the encoder can be told
      // from one in the decoder. If both used our code alone, two errors that cancel out would go
      // unnoticed.
      const auto lib = test::DecodeWithLibpng(file);
      ASSERT_TRUE(lib.has_value());
      const DecodeResult r = Decode(file);
      ASSERT_TRUE(r.Ok()) << ToString(r.Err());
      const auto* back = std::get_if<image::Rgb8Image>(&r.Picture());
      ASSERT_NE(back, nullptr);
      for (int64_t y = 0; y < h; ++y) {
        Bytes rgb;
        for (int64_t x = 0; x < w; ++x) {
          // Copies three of the four bytes, leaving out the alpha that neither reader returns.
          const uint8_t* p = c.Row(y).data() + 4 * x;
          rgb.insert(rgb.end(), p, p + 3);
        }
        EXPECT_EQ(lib->Rows[static_cast<size_t>(y)], rgb) << "row " << y;
        EXPECT_EQ(Bytes(back->Row(y).begin(), back->Row(y).end()), rgb) << "row " << y;
      }
    }
  }
}

// The form follows from the pixels and not from the original header. A key that no pixel has gives
// an all-opaque Nrgba picture, written as type 2; a key in use leaves a transparent pixel and
// gives type 6. For palettes the entry count decides: 10 entries need depth 4, 17 need 8, and 2
// need 1, while 2 lengthened to 5 no longer fit the 4 that depth 2 can index.
TEST(DecodeTest, ReencodedFormFollowsThePicture) {
  static const struct {
    const char* Name;
    Bytes File;
    int WantType, WantDepth;
  } kCases[] = {
      {"grey 1", png({ihdr(4, 1, 1, 0), idat({0, 0xA0}), iend()}), 0, 8},
      {"grey 16", png({ihdr(1, 1, 16, 0), idat({0, 1, 2}), iend()}), 0, 16},
      {"tRNS naming a grey no pixel has", grey2x2({chunk("tRNS", {0, 99})}), 2, 8},
      {"tRNS naming a grey some pixel has", grey2x2({chunk("tRNS", {0, 30})}), 6, 8},
      {"grey 16 with an unused key",
       png({ihdr(1, 1, 16, 0), chunk("tRNS", {0, 0}), idat({0, 1, 2}), iend()}), 2, 16},
      {"truecolour with a used key", png({ihdr(1, 1, 8, 2), chunk("tRNS", {0, 1, 0, 2, 0, 3}),
                                          idat({0, 1, 2, 3}), iend()}),
       6, 8},
      {"RGBA all opaque", png({ihdr(1, 1, 8, 6), idat({0, 1, 2, 3, 255}), iend()}), 2, 8},
      {"RGBA 16 all opaque", png({ihdr(1, 1, 16, 6), idat({0, 1, 2, 3, 4, 5, 6, 255, 255}),
                                  iend()}),
       2, 16},
      {"grey alpha translucent", png({ihdr(1, 1, 8, 4), idat({0, 9, 10}), iend()}), 6, 8},
      {"10 entries", png({ihdr(2, 1, 8, 3), chunk("PLTE", plteOf(10)), idat({0, 9, 0}), iend()}),
       3, 4},
      {"17 entries", png({ihdr(2, 1, 8, 3), chunk("PLTE", plteOf(17)), idat({0, 9, 0}), iend()}),
       3, 8},
      {"2 entries", png({ihdr(2, 1, 8, 3), chunk("PLTE", plteOf(2)), idat({0, 1, 0}), iend()}),
       3, 1},
      {"2 entries lengthened to 5 by an index",
       png({ihdr(2, 1, 8, 3), chunk("PLTE", plteOf(2)), idat({0, 4, 0}), iend()}), 3, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const DecodeResult r = Decode(c.File);
    ASSERT_TRUE(r.Ok()) << ToString(r.Err());
    const Bytes out = encode(r.Picture());
    EXPECT_EQ(typeAndDepth(out), std::make_pair(c.WantType, c.WantDepth));
    const DecodeResult back = Decode(out);
    ASSERT_TRUE(back.Ok()) << ToString(back.Err());
    // Compares colours instead of bytes because the kind may change on the way, as when an opaque
    // Nrgba8 returns as Rgb8.
    EXPECT_EQ(colours(back.Picture()), colours(r.Picture()));
  }
}

TEST(DecodeTest, ReencodedPaletteKeepsEntriesAndShortensTrns) {
  // The four pixels use the indices 0, 1, 2 and 3 in order, packed into one byte, so a reordered
  // or shortened palette would change the result.
  const Bytes file = png({ihdr(4, 1, 2, 3),
                          chunk("PLTE", plte({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}})),
                          chunk("tRNS", {255, 0, 255, 255}), idat({0, 0b00'01'10'11}), iend()});
  const DecodeResult r = Decode(file);
  ASSERT_TRUE(r.Ok()) << ToString(r.Err());
  const Bytes out = encode(r.Picture());
  EXPECT_EQ(typeAndDepth(out), std::make_pair(3, 2));
  EXPECT_EQ(findChunk(out, "PLTE"), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Entries past the end of tRNS count as opaque, so the two trailing 255s can go. The first 255
  // must stay, since alphas are matched to entries by position and the 0 belongs to entry 1.
  EXPECT_EQ(findChunk(out, "tRNS"), (Bytes{255, 0}));
  const DecodeResult back = Decode(out);
  ASSERT_TRUE(back.Ok()) << ToString(back.Err());
  const auto& p = std::get<image::PalettedImage>(back.Picture());
  EXPECT_EQ(Bytes(p.Pix().begin(), p.Pix().end()), (Bytes{0, 1, 2, 3}));
}

}  // namespace
}  // namespace png
