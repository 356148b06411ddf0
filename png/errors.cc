/*
 * Turns the error codes of the PNG code into short fixed messages, all starting with "png: " so
 * that their origin shows in a log. The codes cover encoding, such as a refused write, as well as
 * faults found in a stream being read.
 */
#include "png/errors.h"

namespace png {

// The views point at string literals, which live as long as the program, so callers may keep them
// without copying and no memory is allocated.
std::string_view ToString(Error e) {
  // There is no default branch, so compilers that check switches over enums can warn when a new
  // code lacks a message.
  switch (e) {
    case Error::kOk: return "png: ok";
    case Error::kWriteFailed: return "png: write failed";
    case Error::kBadSize: return "png: bad picture size";
    case Error::kBadPalette: return "png: bad palette size";
    case Error::kDeflate: return "png: compression failed";
    case Error::kBadSignature: return "png: not a PNG stream";
    case Error::kReadFailed: return "png: read failed";
    case Error::kTruncated: return "png: stream ends before IEND";
    case Error::kBadCrc: return "png: CRC mismatch";
    case Error::kChunkTooLong: return "png: chunk length too large";
    case Error::kBadChunkType: return "png: bad chunk type";
    case Error::kChunkOrder: return "png: chunk out of order";
    case Error::kDuplicateChunk: return "png: duplicate chunk";
    case Error::kBadIhdr: return "png: bad IHDR length";
    case Error::kBadDepthColour: return "png: bad bit depth and colour type";
    case Error::kBadCompression: return "png: bad compression method";
    case Error::kBadFilterMethod: return "png: bad filter method";
    case Error::kBadInterlace: return "png: bad interlace method";
    case Error::kTooLarge: return "png: picture too large";
    case Error::kBadPlte: return "png: bad PLTE";
    case Error::kPlteInGrey: return "png: PLTE in a greyscale picture";
    case Error::kMissingPlte: return "png: indexed picture without PLTE";
    case Error::kBadTrns: return "png: bad tRNS length";
    case Error::kTrnsWithAlpha: return "png: tRNS in a picture with alpha";
    case Error::kMissingIdat: return "png: no IDAT";
    case Error::kBadZlib: return "png: damaged zlib stream";
    case Error::kTooLittleData: return "png: too little pixel data";
    case Error::kTooMuchData: return "png: too much pixel data";
    case Error::kBadFilterType: return "png: bad row filter";
    case Error::kBadIend: return "png: IEND not empty";
    case Error::kOverBudget: return "png: picture over the memory budget";
  }
  // Reached for a value that matches no case, for instance an integer cast to Error.
  return "png: unknown error";
}

}  // namespace png
