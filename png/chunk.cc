/*
 * Frames data as a PNG chunk and writes it to a sink in up to three parts: length and type, data,
 * CRC.
 */
#include "png/chunk.h"

#include <libdeflate.h>

#include <algorithm>

#include "png/bytes.h"

namespace png {
uint32_t ChunkCrc(const ChunkType& type, std::span<const uint8_t> data) {
  const uint32_t crc = libdeflate_crc32(0, type.data(), type.size());
  // An empty span may hold a null pointer, for which libdeflate_crc32 returns its start value 0,
  // losing the CRC of the type.
  return data.empty() ? crc : libdeflate_crc32(crc, data.data(), data.size());
}

Error WriteChunk(ByteSink& out, const ChunkType& type, std::span<const uint8_t> data) {
  std::array<uint8_t, 8> head;
  Store32(head.data(), static_cast<uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), head.begin() + 4);
  std::array<uint8_t, 4> tail;
  Store32(tail.data(), ChunkCrc(type, data));
  if (!out.Write(head)) return Error::kWriteFailed;
  if (!data.empty() && !out.Write(data)) return Error::kWriteFailed;
  if (!out.Write(tail)) return Error::kWriteFailed;
  return Error::kOk;
}

}  // namespace png
