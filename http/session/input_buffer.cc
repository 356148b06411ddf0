/*
 * Keeps the held bytes between begin_ and end_ of one block: Space() offers the room after end_,
 * Commit() moves end_ over what was written there, and Consume() advances begin_. When room runs
 * short, Space() slides the held bytes to the front or copies them to a larger block. An owned
 * block's capacity decides how release() frees it.
 */
#include "http/session/input_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace http {

namespace {

constexpr size_t kPage = 4096;

size_t pageRounded(size_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

char* InputBuffer::allocate(size_t capacity) {
  if (capacity < kMapFrom) return new char[capacity];
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void InputBuffer::release() {
  if (data_ == nullptr) return;
  if (data_ == lent_.data()) {
    // The owner's.
  } else if (capacity_ < kMapFrom) {
    delete[] data_;
  } else {
    ::munmap(data_, capacity_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

size_t InputBuffer::CapacityFor(size_t want) const {
  if (data_ == nullptr && want <= lent_.size()) return lent_.size();
  if (capacity_ - end_ >= want) return capacity_;
  const size_t held = end_ - begin_;
  if (begin_ >= held && held + want <= capacity_) return capacity_;
  // 512 bytes held and 512 wanted give 1024; 65536 and 65536 reach kMapFrom, so the result is
  // kMapped.
  const size_t capacity = std::max(held + want, kMinCapacity);
  return capacity < kMapFrom ? capacity : std::max(pageRounded(capacity), kMapped);
}

std::span<char> InputBuffer::Space(size_t want) {
  if (data_ == nullptr && want <= lent_.size()) {
    data_ = lent_.data();
    capacity_ = lent_.size();
  }
  if (capacity_ - end_ < want) {
    const size_t held = end_ - begin_;
    if (begin_ >= held && held + want <= capacity_) {
      // The taken bytes at the front outweigh the held ones: moving these
      // costs less than what was taken since the last move.
      std::memmove(data_, data_ + begin_, held);
    } else {
      const size_t capacity = CapacityFor(want);
      // Allocated before release(), so that a throw leaves the held bytes as they were.
      char* grown = allocate(capacity);
      if (held > 0) std::memcpy(grown, data_ + begin_, held);
      release();
      data_ = grown;
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
  }
  return {data_ + end_, capacity_ - end_};
}

void InputBuffer::Commit(size_t n) { end_ += n; }

void InputBuffer::Append(std::span<const char> bytes) {
  const std::span<char> space = Space(bytes.size());
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void InputBuffer::Consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void InputBuffer::ReleaseIfEmpty() {
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  // Must come before lent_ is cleared: release() knows the owner's storage by comparing data_ with
  // it, and would otherwise free it.
  release();
  lent_ = {};
}

}  // namespace http
