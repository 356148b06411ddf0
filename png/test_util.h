#ifndef PNG_TEST_UTIL_H_
#define PNG_TEST_UTIL_H_

// Helpers for the codec's tests: sinks, a chunk splitter, the filters
// written the long way, and libpng as an independent decoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "png/filter.h"
#include "png/sink.h"

namespace png::test {

using Bytes = std::vector<uint8_t>;

// Keeps everything written; refuses every write once `Limit` bytes would
// be passed, keeping nothing of that write, and counts writes after that.
class VectorSink : public ByteSink {
 public:
  explicit VectorSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool Write(std::span<const uint8_t> bytes) override;

  const Bytes& Data() const { return data_; }
  bool Refused() const { return refused_; }
  int WritesAfterRefusal() const { return writes_after_refusal_; }

 private:
  size_t limit_;
  Bytes data_;
  bool refused_ = false;
  int writes_after_refusal_ = 0;
};

struct Chunk {
  std::string Type;
  Bytes Data;
  bool CrcOk = false;
};

// The chunks after the signature; nullopt when the signature is missing or
// the stream ends inside a chunk.
std::optional<std::vector<Chunk>> SplitChunks(std::span<const uint8_t> png);

// The filters and their choice by the plain definitions. type is 0 to 4.
int ReferencePaeth(int a, int b, int c);
Bytes ReferenceFilter(int type, const Bytes& row, const Bytes& prev, size_t bpp);
Bytes ReferenceUnfilter(int type, const Bytes& filtered, const Bytes& prev, size_t bpp);
FilterType ReferenceChoice(const Bytes& row, const Bytes& prev, size_t bpp);

// What libpng reads from a PNG stream, without transformations except that
// samples below 8 bits are unpacked to one byte each.
struct Decoded {
  uint32_t Width = 0;
  uint32_t Height = 0;
  int BitDepth = 0;
  int ColourType = 0;
  int Interlace = 0;
  std::vector<Bytes> Rows;
  Bytes Palette;       // R G B per entry
  Bytes Transparency;  // tRNS alphas of an indexed picture
};

// nullopt, with libpng's message in *error when given, when libpng refuses
// the stream.
std::optional<Decoded> DecodeWithLibpng(std::span<const uint8_t> png, std::string* error = nullptr);

}  // namespace png::test

#endif  // PNG_TEST_UTIL_H_
