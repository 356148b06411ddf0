#include "png/chunk.h"

#include <libdeflate.h>

#include <algorithm>

namespace png {
namespace {

void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

uint32_t ChunkCrc(const ChunkType& type, std::span<const uint8_t> data) {
  const uint32_t crc = libdeflate_crc32(0, type.data(), type.size());
  return data.empty() ? crc : libdeflate_crc32(crc, data.data(), data.size());
}

Error WriteChunk(ByteSink& out, const ChunkType& type, std::span<const uint8_t> data) {
  std::array<uint8_t, 8> head;
  store32(head.data(), static_cast<uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), head.begin() + 4);
  std::array<uint8_t, 4> tail;
  store32(tail.data(), ChunkCrc(type, data));
  if (!out.Write(head)) return Error::kWriteFailed;
  if (!data.empty() && !out.Write(data)) return Error::kWriteFailed;
  if (!out.Write(tail)) return Error::kWriteFailed;
  return Error::kOk;
}

}  // namespace png
