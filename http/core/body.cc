/*
 * Tracks where a request body ends with a state machine: runs of data are skipped in blocks, while
 * framing bytes pass one at a time through a switch. All progress is kept in the decoder's
 * members, so a call can stop at any byte and the next resumes there. The constructor picks the
 * starting state, Feed advances it, and fail makes an error permanent. remaining_ has two uses: it
 * builds up a chunk's size from hex digits, then counts down that chunk's data.
 */
#include "http/core/body.h"

#include <algorithm>
#include <limits>

#include "http/core/token.h"

namespace http {
namespace {

// Bytes allowed inside chunk extensions and trailer lines: no control byte
// but HTAB.
bool isLineByte(char c) { return c == '\t' || !IsControl(static_cast<unsigned char>(c)); }

}  // namespace

BodyDecoder::BodyDecoder(BodyFraming framing, uint64_t content_length)
    : state_(State::kDone), chunked_(framing == BodyFraming::kChunked) {
  // With chunked framing content_length is ignored. A kLength body of 0 bytes stays in kDone, so
  // Feed takes nothing from it.
  if (chunked_) {
    state_ = State::kSize;
  } else if (framing == BodyFraming::kLength && content_length > 0) {
    state_ = State::kData;
    remaining_ = content_length;
  }
}

// The error is stored as well as returned, so that later Feed calls report it again with nothing
// consumed.
BodyStep BodyDecoder::fail(BodyStep step, ReadError error) {
  state_ = State::kError;
  error_ = error;
  step.Error = error;
  return step;
}

// chunked-body   = *chunk last-chunk trailer-section CRLF
// chunk          = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// chunk-size     = 1*HEXDIG
// last-chunk     = 1*("0") [ chunk-ext ] CRLF
// chunk-ext      = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// trailer-section = *( field-line CRLF )
// Line ends here are CRLF only: a bare LF or CR is refused.
BodyStep BodyDecoder::Feed(std::span<const char> bytes, uint64_t max_data) {
  BodyStep step;
  if (state_ == State::kError) return fail(step, error_);
  // An alias, so that each return carries the count so far. A byte refused inside the switch is
  // not counted, since pos moves only after it.
  size_t& pos = step.Consumed;
  while (pos < bytes.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      const uint64_t room = max_data - step.DataBytes;
      const uint64_t take = std::min<uint64_t>(
          {remaining_, room, static_cast<uint64_t>(bytes.size() - pos)});
      // In kData remaining_ is above 0 and the loop condition guarantees input, so only room can
      // be 0 here.
      if (take == 0) break;  // max_data is spent
      pos += static_cast<size_t>(take);
      step.DataBytes += take;
      data_bytes_ += take;
      remaining_ -= take;
      // remaining_ is left at 0, and the next chunk's size is built up from that without a reset.
      if (remaining_ == 0) state_ = chunked_ ? State::kDataCr : State::kDone;
      continue;
    }
    const char c = bytes[pos];
    const State before = state_;
    switch (state_) {
      case State::kSize:
      case State::kSizeDigits: {
        const int digit = HexValue(c);
        if (digit >= 0) {
          // Tested before the multiplication: a value that passes can be shifted by one hex digit
          // without wrapping. "1A" gives 1, then 1 * 16 + 10 = 26. Leading zeros never trip this.
          if (remaining_ > (std::numeric_limits<uint64_t>::max() >> 4)) {
            return fail(step, ReadError::kChunkSizeOverflow);
          }
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
          state_ = State::kSizeDigits;
        } else if (state_ == State::kSize) {
          return fail(step, ReadError::kBadChunkSize);
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == ' ' || c == '\t') {
          state_ = State::kSizeSpace;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          return fail(step, ReadError::kBadChunkLine);
        } else {
          return fail(step, ReadError::kBadChunkSize);
        }
        break;
      }
      case State::kSizeSpace:
        // BWS is allowed only before a ";".
        if (c == ';') {
          state_ = State::kExtension;
        } else if (c != ' ' && c != '\t') {
          return fail(step, ReadError::kBadChunkLine);
        }
        break;
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (!isLineByte(c)) {
          return fail(step, ReadError::kBadChunkLine);
        }
        break;
      case State::kSizeLf:
        if (c != '\n') return fail(step, ReadError::kBadChunkLine);
        // Size 0, also written "000", marks the last chunk, which has no data or data CRLF of its
        // own.
        state_ = remaining_ == 0 ? State::kTrailerStart : State::kData;
        break;
      case State::kDataCr:
        if (c != '\r') return fail(step, ReadError::kBadChunkEnd);
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return fail(step, ReadError::kBadChunkEnd);
        state_ = State::kSize;
        // Each size line gets a fresh allowance. trailer_bytes_ is not reset, as its limit covers
        // the whole section.
        line_bytes_ = 0;
        break;
      case State::kTrailerStart:
        // A CR at the start of a line means an empty line, which ends the trailer section.
        if (c == '\r') {
          state_ = State::kEndLf;
        } else if (isLineByte(c)) {
          state_ = State::kTrailerLine;
        } else {
          return fail(step, ReadError::kBadTrailer);
        }
        break;
      case State::kTrailerLine:
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (!isLineByte(c)) {
          return fail(step, ReadError::kBadTrailer);
        }
        break;
      case State::kTrailerLf:
        if (c != '\n') return fail(step, ReadError::kBadTrailer);
        state_ = State::kTrailerStart;
        break;
      case State::kEndLf:
        if (c != '\n') return fail(step, ReadError::kBadTrailer);
        state_ = State::kDone;
        break;
      case State::kData:
      case State::kDone:
      case State::kError:
        break;
    }
    ++pos;
    // Charges the byte to the state that read it, as state_ may have moved on. The range tests
    // rely on the declaration order of State. Byte 4096 of a line passes and byte 4097 fails.
    if (before >= State::kSize && before <= State::kSizeLf &&
        ++line_bytes_ > kMaxChunkLineBytes) {
      return fail(step, ReadError::kChunkLineTooLong);
    }
    if (before >= State::kTrailerStart && before <= State::kEndLf &&
        ++trailer_bytes_ > kMaxTrailerBytes) {
      // A final LF that exceeds the limit turns the kDone just set into kError.
      return fail(step, ReadError::kTrailerTooLarge);
    }
  }
  step.Done = state_ == State::kDone;
  return step;
}

}  // namespace http
