#ifndef PNG_CHUNK_H_
#define PNG_CHUNK_H_

// The PNG stream is the signature followed by chunks:
//
//   chunk  = length type data crc
//   length = 4 bytes, big-endian, the size of data, at most 2^31 - 1
//   type   = 4 ASCII letters
//   crc    = 4 bytes, big-endian, CRC-32 of type and data (not of length)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "png/errors.h"
#include "png/sink.h"

namespace png {

inline constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

using ChunkType = std::array<uint8_t, 4>;
inline constexpr ChunkType kIhdr = {'I', 'H', 'D', 'R'};
inline constexpr ChunkType kPlte = {'P', 'L', 'T', 'E'};
inline constexpr ChunkType kTrns = {'t', 'R', 'N', 'S'};
inline constexpr ChunkType kIdat = {'I', 'D', 'A', 'T'};
inline constexpr ChunkType kIend = {'I', 'E', 'N', 'D'};

// The largest chunk data length the format allows.
inline constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

// The CRC-32 a chunk of this type and data carries.
uint32_t ChunkCrc(const ChunkType& type, std::span<const uint8_t> data);

// Writes one chunk to out. Returns kWriteFailed as soon as the sink refuses
// bytes, without writing more. REQUIRES: data.size() <= kMaxChunkLength.
[[nodiscard]] Error WriteChunk(ByteSink& out, const ChunkType& type,
                               std::span<const uint8_t> data);

}  // namespace png

#endif  // PNG_CHUNK_H_
