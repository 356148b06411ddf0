#ifndef PNG_SINK_H_
#define PNG_SINK_H_

#include <cstdint>
#include <span>

namespace png {

// Where the encoder writes its bytes. Write returns false when the bytes
// could not be taken (the reader has gone); the encoder then stops.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual bool Write(std::span<const uint8_t> bytes) = 0;
};

}  // namespace png

#endif  // PNG_SINK_H_
