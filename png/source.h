#ifndef PNG_SOURCE_H_
#define PNG_SOURCE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace png {

// Where the decoder reads its bytes from, front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills a prefix of buf and returns its length: 0 only at the end of the
  // stream (or for an empty buf), nullopt when reading failed.
  [[nodiscard]] virtual std::optional<size_t> Read(std::span<uint8_t> buf) = 0;
  // How many bytes are left to read, when the source knows: a hint for
  // sizing buffers, which the decoder never relies on for correctness.
  virtual std::optional<size_t> RemainingHint() const { return std::nullopt; }
};

// The bytes of a span in memory. The span must outlive the source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}

  std::optional<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }
  std::optional<size_t> RemainingHint() const override { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace png

#endif  // PNG_SOURCE_H_
