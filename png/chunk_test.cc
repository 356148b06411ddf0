#include "png/chunk.h"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include "png/test_util.h"

namespace png {
namespace {

using test::Bytes;
using test::VectorSink;

TEST(WriteChunk, Layout) {
  static const struct {
    const char* Why;
    ChunkType Type;
    Bytes Data;
    Bytes Want;
  } kCases[] = {
      // The IEND chunk every PNG stream ends with.
      {"empty IEND", kIend, {}, {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}},
      // A 1 x 1 greyscale 8-bit header, a common first chunk.
      {"IHDR",
       kIhdr,
       {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0},
       {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0x3A, 0x7E, 0x9B,
        0x55}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Why);
    VectorSink sink;
    ASSERT_EQ(WriteChunk(sink, c.Type, c.Data), Error::kOk);
    EXPECT_EQ(sink.Data(), c.Want);
  }
}

// The length counts the data only, big-endian; the CRC covers type and data.
TEST(WriteChunk, LongDataAndCrcRange) {
  Bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  VectorSink sink;
  ASSERT_EQ(WriteChunk(sink, kIdat, data), Error::kOk);
  const Bytes& out = sink.Data();
  ASSERT_EQ(out.size(), 12 + data.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x00, 0x01, 0x11, 0x70}));
  const uint32_t crc = libdeflate_crc32(0, out.data() + 4, 4 + data.size());
  EXPECT_EQ(Bytes(out.end() - 4, out.end()),
            (Bytes{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                   static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}));
  EXPECT_EQ(ChunkCrc(kIdat, data), crc);
}

// A refusal at any point ends the chunk there.
TEST(WriteChunk, StopsAtFirstRefusal) {
  const Bytes data = {1, 2, 3};
  for (size_t limit = 0; limit <= 15; ++limit) {
    SCOPED_TRACE(limit);
    VectorSink sink(limit);
    const Error e = WriteChunk(sink, kPlte, data);
    EXPECT_EQ(e, limit >= 15 ? Error::kOk : Error::kWriteFailed);
    EXPECT_EQ(sink.WritesAfterRefusal(), 0);
  }
}

}  // namespace
}  // namespace png
