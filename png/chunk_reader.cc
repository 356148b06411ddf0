/*
 * Pulls a PNG stream through a 64 KiB buffer and checks its framing: signature, chunk lengths,
 * type letters and CRCs. Stream bytes are taken through fill; Read also counts down remaining_ and
 * extends crc_, both of which Next sets for each chunk. Finish reads whatever data the caller left
 * and compares the CRC, which leaves the stream at the next chunk's length.
 */
#include "png/chunk_reader.h"

#include "png/bytes.h"
#include "png/chunk.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace png {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Chunk type bytes are ASCII letters.
bool validType(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = p[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

ChunkReader::ChunkReader(ByteSource& in)
    : in_(in), buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

Error ChunkReader::fill(std::span<uint8_t> dst) {
  while (!dst.empty()) {
    // The source is asked again only once the buffer is used up, so bytes read ahead are handed
    // out first and keep their order.
    if (pos_ == end_) {
      // Large reads go straight to their destination.
      std::span<uint8_t> into =
          dst.size() >= kBufferSize ? dst : std::span<uint8_t>(buf_.get(), kBufferSize);
      const std::optional<size_t> n = in_.Read(into);
      if (!n) return Error::kReadFailed;
      if (*n == 0) return Error::kTruncated;
      if (into.data() == dst.data()) {
        dst = dst.subspan(*n);
        continue;
      }
      pos_ = 0;
      end_ = *n;
    }
    const size_t n = std::min(dst.size(), end_ - pos_);
    std::memcpy(dst.data(), buf_.get() + pos_, n);
    pos_ += n;
    dst = dst.subspan(n);
  }
  return Error::kOk;
}

Error ChunkReader::ReadSignature() {
  std::array<uint8_t, 8> sig{};
  const Error e = fill(sig);
  // A stream shorter than the signature is reported as no PNG rather than as one cut off.
  if (e == Error::kTruncated) return Error::kBadSignature;
  if (e != Error::kOk) return e;
  return sig == kSignature ? Error::kOk : Error::kBadSignature;
}

ChunkHead ChunkReader::Next() {
  std::array<uint8_t, 8> head{};
  if (const Error e = fill(head); e != Error::kOk) return {.Err = e};
  const uint32_t length = Load32(head.data());
  if (length > 0x7FFFFFFFu) return {.Err = Error::kChunkTooLong};
  if (!validType(head.data() + 4)) return {.Err = Error::kBadChunkType};
  remaining_ = length;
  crc_ = libdeflate_crc32(0, head.data() + 4, 4);
  return {.Length = length, .Type = Load32(head.data() + 4)};
}

std::optional<size_t> ChunkReader::StreamRemainingHint() const {
  const std::optional<size_t> rest = in_.RemainingHint();
  if (!rest) return std::nullopt;
  // Bytes read ahead have left the source but not yet the buffer, so they are added.
  return *rest + (end_ - pos_);
}

Error ChunkReader::Read(std::span<uint8_t> buf) {
  if (const Error e = fill(buf); e != Error::kOk) return e;
  crc_ = libdeflate_crc32(crc_, buf.data(), buf.size());
  remaining_ -= static_cast<uint32_t>(buf.size());
  return Error::kOk;
}

Error ChunkReader::AppendRest(std::vector<uint8_t>& out) {
  while (remaining_ > 0) {
    const size_t old = out.size();
    // A length may claim up to 2^31 - 1 bytes, so out grows by at most 64 KiB before they are
    // read: 100000 bytes take steps of 65536 and 34464.
    const size_t step = std::min<size_t>(remaining_, kBufferSize);
    out.resize(old + step);
    if (const Error e = Read(std::span<uint8_t>(out).subspan(old)); e != Error::kOk) return e;
  }
  return Error::kOk;
}

Error ChunkReader::Finish() {
  std::array<uint8_t, kBufferSize / 16> scratch{};
  while (remaining_ > 0) {
    const size_t step = std::min<size_t>(remaining_, scratch.size());
    // Skipped data still passes through Read, since the CRC covers it.
    if (const Error e = Read(std::span<uint8_t>(scratch).first(step)); e != Error::kOk) return e;
  }
  std::array<uint8_t, 4> crc{};
  // The stored CRC is read with fill, not Read, as it counts in neither crc_ nor remaining_.
  if (const Error e = fill(crc); e != Error::kOk) return e;
  return Load32(crc.data()) == crc_ ? Error::kOk : Error::kBadCrc;
}

}  // namespace png
