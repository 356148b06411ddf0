/*
 * Holds bytes between begin_ and end_ of one heap block: Space makes room behind them, Commit
 * counts in what was written there, and Consume takes from the front, freeing the block once none
 * are left.
 */
#include "http/input_buffer.h"

#include <algorithm>
#include <cstring>

namespace http {

// Repeats the tests of Space without moving anything, so the two must change together.
size_t InputBuffer::CapacityFor(size_t want) const {
  if (capacity_ - end_ >= want) return capacity_;
  const size_t held = end_ - begin_;
  if (begin_ >= held && held + want <= capacity_) return capacity_;
  return std::max(held + want, kMinCapacity);
}

std::span<char> InputBuffer::Space(size_t want) {
  if (capacity_ - end_ < want) {
    const size_t held = end_ - begin_;
    // With capacity_ 100, begin_ 60, end_ 90 and want 20, the 30 held bytes move to the front.
    if (begin_ >= held && held + want <= capacity_) {
      // The taken bytes at the front outweigh the held ones: moving these
      // costs less than what was taken since the last move.
      std::memmove(data_.get(), data_.get() + begin_, held);
    } else {
      const size_t capacity = std::max(held + want, kMinCapacity);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (held > 0) std::memcpy(grown.get(), data_.get() + begin_, held);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::Commit(size_t n) { end_ += n; }

void InputBuffer::Append(std::span<const char> bytes) {
  const std::span<char> space = Space(bytes.size());
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void InputBuffer::Consume(size_t n) {
  // n must not exceed the bytes held: with begin_ past end_, the next held size would wrap.
  begin_ += n;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    data_.reset();
    capacity_ = 0;
  }
}

}  // namespace http
