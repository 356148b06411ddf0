#ifndef PNG_CHUNK_READER_H_
#define PNG_CHUNK_READER_H_

// Reads a PNG stream chunk by chunk:
//
//   stream = signature chunk*
//   chunk  = length:u32be type:4 data:length crc:u32be
//
// where length < 2^31 and crc is the CRC-32 of type and data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "png/errors.h"
#include "png/source.h"

namespace png {

// A chunk type as its four bytes read big-endian: Tag("IHDR").
constexpr uint32_t Tag(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

struct ChunkHead {
  Error Err = Error::kOk;
  uint32_t Length = 0;
  uint32_t Type = 0;
};

class ChunkReader {
 public:
  explicit ChunkReader(ByteSource& in);

  // Reads and checks the eight signature bytes.
  [[nodiscard]] Error ReadSignature();

  // Reads the length and type of the next chunk. kTruncated at the end of
  // the stream. REQUIRES: the previous chunk was closed with Finish().
  [[nodiscard]] ChunkHead Next();

  // The bytes of the stream not yet read, chunk data and later chunks
  // alike, when the source tells.
  std::optional<size_t> StreamRemainingHint() const;

  // The bytes of the current chunk not yet read.
  uint32_t Remaining() const { return remaining_; }

  // Reads buf.size() bytes of the current chunk's data.
  // REQUIRES: buf.size() <= Remaining().
  [[nodiscard]] Error Read(std::span<uint8_t> buf);

  // Appends the rest of the current chunk's data to out, which grows only
  // as the bytes arrive.
  [[nodiscard]] Error AppendRest(std::vector<uint8_t>& out);

  // Reads over the rest of the data, then the CRC, and checks it.
  [[nodiscard]] Error Finish();

 private:
  // Copies exactly dst.size() stream bytes into dst; kTruncated if the
  // stream ends first.
  Error fill(std::span<uint8_t> dst);

  ByteSource& in_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint32_t remaining_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace png

#endif  // PNG_CHUNK_READER_H_
