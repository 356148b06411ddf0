#ifndef PNG_ERRORS_H_
#define PNG_ERRORS_H_

#include <cstdint>
#include <string_view>

namespace png {

// One code per rule a PNG stream or picture can break.
enum class Error : uint8_t {
  kOk = 0,
  // Writing.
  kWriteFailed,      // the sink took no more bytes
  kBadSize,          // width or height outside 1 to 2^31 - 1 (writing), 0 or top bit (reading)
  kBadPalette,       // a palette of 0 or more than 256 entries
  kDeflate,          // the compressor failed
  // Reading: the stream.
  kBadSignature,
  kReadFailed,       // the source failed
  kTruncated,        // the stream ended before IEND
  kBadCrc,
  kChunkTooLong,     // a chunk length with the top bit set
  kBadChunkType,     // a chunk type that is not four ASCII letters
  kChunkOrder,       // IHDR not first, PLTE or tRNS after IDAT, IDATs apart, ...
  kDuplicateChunk,
  // Reading: IHDR.
  kBadIhdr,          // IHDR of the wrong length
  kBadDepthColour,   // a bit depth and colour type pair the format does not allow
  kBadCompression,
  kBadFilterMethod,
  kBadInterlace,
  kTooLarge,         // row or picture byte counts overflow
  // Reading: PLTE and tRNS.
  kBadPlte,          // length not a multiple of 3, no entry, too many entries
  kPlteInGrey,
  kMissingPlte,      // an indexed picture without PLTE
  kBadTrns,          // a tRNS of the wrong length
  kTrnsWithAlpha,    // a tRNS in a picture with an alpha channel
  // Reading: the image data.
  kMissingIdat,
  kBadZlib,          // a damaged zlib stream or a failed Adler-32
  kTooLittleData,
  kTooMuchData,
  kBadFilterType,    // a row filter byte above 4
  kBadIend,          // an IEND that is not empty
  kOverBudget,       // the memory gate refused what the picture needs
};

// A short lower-case message for e: "png: CRC mismatch".
std::string_view ToString(Error e);

}  // namespace png

#endif  // PNG_ERRORS_H_
