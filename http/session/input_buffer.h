#ifndef HTTP_SESSION_INPUT_BUFFER_H_
#define HTTP_SESSION_INPUT_BUFFER_H_

#include <cstddef>
#include <span>

namespace http {

// One connection's received bytes that are not yet taken. Reads land in its
// free space directly; the taken bytes are dropped from the front. When it
// grows, its capacity becomes what it holds plus the space asked for (at
// least kMinCapacity), so the caller sets the pace of growth; the owner
// gives an emptied buffer back, so that an idle connection holds none. Buffers of
// kMapFrom bytes or more (long heads) are mapped from the system of their
// own, kMapped bytes of address space at once (pages come as they are
// written, so memory still follows what is held, and a head of the limit
// never moves), and go straight back to the system when freed:
// they are not left in a thread's allocator arena, whose free memory at the
// top stays with the process, so that thousands of connections that held
// long heads leave next to nothing behind.
class InputBuffer {
 public:
  // The least capacity allocated.
  static constexpr size_t kMinCapacity = 512;
  // Twice Session::kAllowance, the first buffer that a long head grows to
  // past it; the mapping then holds the head to its limit. After 12,000
  // heads of 1.04 MB had closed, with one more head held open
  // (bench/flood.py PID 3000 heads 12000 --hold-head 500000 --watch 30, 4
  // rounds), koch's RSS came back to 18 to 20 MB above its start with
  // 16 KiB and to 63 to 68 MB with 128 KiB: the buffers between the two
  // left their memory at the tops of the arenas, where a trim does not
  // reach.
  static constexpr size_t kMapFrom = size_t{16} << 10;
  static constexpr size_t kMapped = size_t{5} << 18;  // 1.25 MiB

  InputBuffer() = default;
  ~InputBuffer() { release(); }
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  // At least want bytes of free space after the held bytes, for a read.
  std::span<char> Space(size_t want);
  // The capacity that Space(want) would leave.
  size_t CapacityFor(size_t want) const;
  // n bytes were written at the start of Space().
  void Commit(size_t n);
  // Copies bytes in.
  void Append(std::span<const char> bytes);

  std::span<const char> Data() const { return {data_ + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  // Drops the first n held bytes. REQUIRES: n <= Data().size(). The bytes
  // dropped stay where they are, unchanged, until the next Space(): what
  // was made of them (a request viewing its head) may be used till then.
  void Consume(size_t n);
  // Gives the buffer back if it holds nothing, and forgets lent storage.
  void ReleaseIfEmpty();
  // Takes first as the storage for what it holds while that fits in it,
  // before a block of its own: first is the owner's, never freed here, and
  // must stay valid until ReleaseIfEmpty() forgets it.
  // REQUIRES: Empty(), and no storage held or lent.
  void Lend(std::span<char> first) { lent_ = first; }
  size_t Capacity() const { return capacity_; }

 private:
  static char* allocate(size_t capacity);
  void release();

  char* data_ = nullptr;
  size_t capacity_ = 0;
  std::span<char> lent_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace http

#endif  // HTTP_SESSION_INPUT_BUFFER_H_
