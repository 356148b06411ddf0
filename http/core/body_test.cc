/*
 * Checks the body decoder on complete bodies, broken framing, size limits and data budgets. Tables
 * of short bodies go through decodeEveryWay, which runs the same bytes whole, cut in two at each
 * position and one byte at a time, and expects one result. feedPieces does the feeding and adds up
 * the steps. Both leave the decoder they are given unchanged, so a constant such as kChunked can
 * start many runs. Long inputs go straight to feedPieces with a few chosen splits.
 */
#include "http/core/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

std::span<const char> spanOf(std::string_view s) { return {s.data(), s.size()}; }

struct Outcome {
  size_t Consumed = 0;
  uint64_t DataBytes = 0;
  bool Done = false;
  ReadError Error = ReadError::kNone;
  bool WantsData = false;
};

// Feeds bytes in pieces of the given sizes (the last takes the rest) with a
// budget of max_data data bytes in all; stops when a call takes less than
// it was given.
Outcome feedPieces(BodyDecoder decoder, std::string_view bytes,
                   const std::vector<size_t>& sizes,
                   uint64_t max_data = std::numeric_limits<uint64_t>::max()) {
  Outcome out;
  size_t piece = 0;
  while (out.Consumed < bytes.size()) {
    size_t size = bytes.size() - out.Consumed;
    // A size of 0 makes an empty Feed call, which must change nothing; the loop then goes on with
    // the next piece.
    if (piece < sizes.size()) size = std::min(size, sizes[piece++]);
    // Only the unspent part of the budget is passed on, since Feed counts max_data afresh in each
    // call.
    const BodyStep step =
        decoder.Feed(spanOf(bytes.substr(out.Consumed, size)),
                     max_data - out.DataBytes);
    out.Consumed += step.Consumed;
    out.DataBytes += step.DataBytes;
    out.Done = step.Done;
    out.Error = step.Error;
    // A step that falls short without an error means that the body has ended or the budget is
    // spent, so another call would take nothing.
    if (step.Consumed < size || step.Error != ReadError::kNone) break;
  }
  // Read from the decoder rather than the last step, so the result is also right when bytes is
  // empty and Feed was never called.
  out.Done = decoder.Done();
  out.WantsData = decoder.WantsData();
  EXPECT_EQ(decoder.DataBytes(), out.DataBytes);
  return out;
}

void expectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.Consumed, b.Consumed);
  EXPECT_EQ(a.DataBytes, b.DataBytes);
  EXPECT_EQ(a.Done, b.Done);
  EXPECT_EQ(a.Error, b.Error) << ToString(a.Error) << " vs " << ToString(b.Error);
  EXPECT_EQ(a.WantsData, b.WantsData);
}

Outcome decodeEveryWay(const BodyDecoder& decoder, std::string_view bytes,
                       uint64_t max_data = std::numeric_limits<uint64_t>::max()) {
  const Outcome whole = feedPieces(decoder, bytes, {}, max_data);
  for (size_t at = 0; at <= bytes.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    expectSame(whole, feedPieces(decoder, bytes, {at}, max_data));
  }
  SCOPED_TRACE("byte by byte");
  expectSame(whole, feedPieces(decoder, bytes,
                               std::vector<size_t>(bytes.size(), 1), max_data));
  return whole;
}

const BodyDecoder kChunked(BodyFraming::kChunked, 0);

TEST(BodyDecoderTest, ContentLength) {
  const BodyDecoder five(BodyFraming::kLength, 5);
  Outcome out = decodeEveryWay(five, "helloGET / HTTP/1.1\r\n");
  EXPECT_EQ(out.Consumed, 5u);
  EXPECT_EQ(out.DataBytes, 5u);
  EXPECT_TRUE(out.Done);
  out = decodeEveryWay(five, "hel");
  EXPECT_EQ(out.Consumed, 3u);
  EXPECT_FALSE(out.Done);
  EXPECT_TRUE(out.WantsData);
}

TEST(BodyDecoderTest, NoBody) {
  static const BodyDecoder kNone[] = {
      BodyDecoder(BodyFraming::kNone, 0),
      BodyDecoder(BodyFraming::kLength, 0),
      BodyDecoder(Request()),
  };
  for (const BodyDecoder& d : kNone) {
    EXPECT_TRUE(d.Done());
    const Outcome out = feedPieces(d, "GET / HTTP/1.1\r\n", {});
    EXPECT_EQ(out.Consumed, 0u);
    EXPECT_TRUE(out.Done);
  }
}

// BodySize counts framing too. In the second case the size line is 3 bytes, hello with its CRLF 7,
// the last chunk 3 and the final CRLF 2, which makes 15. The last case has a CRLF as its data,
// which must not be taken for framing.
TEST(BodyDecoderTest, ChunkedBodies) {
  static const struct {
    std::string_view Bytes;  // the body, then the next request
    size_t BodySize;
    uint64_t DataBytes;
  } kCases[] = {
      {"0\r\n\r\nGET", 5, 0},
      {"5\r\nhello\r\n0\r\n\r\nGET", 15, 5},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 26, 11},
      {"A\r\n0123456789\r\n0\r\n\r\n", 20, 10},
      {"a\r\n0123456789\r\n0\r\n\r\n", 20, 10},
      {"0005\r\nhello\r\n000\r\n\r\n", 20, 5},
      {"5;name=value\r\nhello\r\n0;last\r\n\r\n", 31, 5},
      {"5 ;a=\"x y\"\r\nhello\r\n0\t;b\r\n\r\n", 27, 5},
      {"5;\xC3\xA9\r\nhello\r\n0\r\n\r\n", 18, 5},
      {"2\r\n\r\n\r\n0\r\nExpires: never\r\nX: y\r\n\r\nGET", 34, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Bytes));
    const Outcome out = decodeEveryWay(kChunked, c.Bytes);
    EXPECT_EQ(out.Error, ReadError::kNone) << ToString(out.Error);
    EXPECT_TRUE(out.Done);
    EXPECT_EQ(out.Consumed, c.BodySize);
    EXPECT_EQ(out.DataBytes, c.DataBytes);
  }
}

// The error depends on the state that meets the bad byte. In "0x5" the 0 is a valid digit and x
// then fails as part of the size, while in "5 x" the space has already ended the digits, so x
// makes a bad line.
TEST(BodyDecoderTest, RefusesMalformedChunks) {
  static const struct {
    std::string_view Bytes;
    ReadError Error;
  } kCases[] = {
      {"x\r\n", ReadError::kBadChunkSize},
      {"\r\n", ReadError::kBadChunkSize},
      {";a\r\n", ReadError::kBadChunkSize},
      {" 5\r\n", ReadError::kBadChunkSize},
      {"-5\r\n", ReadError::kBadChunkSize},
      {"0x5\r\n", ReadError::kBadChunkSize},
      {"5g\r\n", ReadError::kBadChunkSize},
      {"10000000000000000\r\n", ReadError::kChunkSizeOverflow},
      {"5\nhello\r\n", ReadError::kBadChunkLine},
      {"5\r\rhello\r\n", ReadError::kBadChunkLine},
      {"5 \r\nhello\r\n", ReadError::kBadChunkLine},
      {"5 x\r\nhello\r\n", ReadError::kBadChunkLine},
      {"5;a\nhello\r\n", ReadError::kBadChunkLine},
      {"5;a\x01\r\nhello\r\n", ReadError::kBadChunkLine},
      {"5\r\nhelloX\r\n", ReadError::kBadChunkEnd},
      {"5\r\nhello\n0\r\n\r\n", ReadError::kBadChunkEnd},
      {"5\r\nhello\rX", ReadError::kBadChunkEnd},
      {"0\r\nX: y\n\r\n", ReadError::kBadTrailer},
      {"0\r\nX: y\r\r\n", ReadError::kBadTrailer},
      {"0\r\n\n", ReadError::kBadTrailer},
      {"0\r\n\r\r", ReadError::kBadTrailer},
      {"0\r\nX: \x7F\r\n\r\n", ReadError::kBadTrailer},
      {"0\r\n\x01\r\n\r\n", ReadError::kBadTrailer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Bytes));
    const Outcome out = decodeEveryWay(kChunked, c.Bytes);
    EXPECT_EQ(out.Error, c.Error)
        << ToString(out.Error) << " instead of " << ToString(c.Error);
    EXPECT_EQ(StatusOf(out.Error), 400);
    EXPECT_FALSE(out.Done);
  }
}

TEST(BodyDecoderTest, LargestChunkSizeIsAccepted) {
  // Sixteen f digits are 2^64 - 1, the most remaining_ can hold. Only abc follows, so the run ends
  // inside the chunk with no error.
  const Outcome out = decodeEveryWay(kChunked, "ffffffffffffffff\r\nabc");
  EXPECT_EQ(out.Error, ReadError::kNone);
  EXPECT_EQ(out.DataBytes, 3u);
  EXPECT_TRUE(out.WantsData);
}

TEST(BodyDecoderTest, ErrorsStay) {
  BodyDecoder d(BodyFraming::kChunked, 0);
  EXPECT_EQ(d.Feed(spanOf("z")).Error, ReadError::kBadChunkSize);
  const BodyStep again = d.Feed(spanOf("0\r\n\r\n"));
  EXPECT_EQ(again.Error, ReadError::kBadChunkSize);
  EXPECT_EQ(again.Consumed, 0u);
}

TEST(BodyDecoderTest, ChunkLineLimit) {
  constexpr size_t kLimit = BodyDecoder::kMaxChunkLineBytes;
  // "5;" + extension + "\r\n" of exactly the limit, then one byte more.
  std::string line = "5;" + std::string(kLimit - 4, 'e') + "\r\n";
  ASSERT_EQ(line.size(), kLimit);
  Outcome out = feedPieces(kChunked, line + "hello\r\n0\r\n\r\n", {});
  EXPECT_TRUE(out.Done);
  out = feedPieces(kChunked, line + "hello\r\n0\r\n\r\n",
                   std::vector<size_t>(kLimit + 20, 1));
  EXPECT_TRUE(out.Done);
  // The line is now 4097 bytes. Its final LF is correct in itself but is the byte over the limit,
  // and Consumed includes it.
  line.insert(2, 1, 'e');
  out = feedPieces(kChunked, line + "hello\r\n0\r\n\r\n", {});
  EXPECT_EQ(out.Error, ReadError::kChunkLineTooLong);
  EXPECT_EQ(out.Consumed, kLimit + 1);
  // Each line has its own limit.
  std::string lines;
  // Together the three size lines take 12288 bytes, so this passes only if the count starts again
  // after each chunk.
  for (int i = 0; i < 3; ++i) {
    lines += "1;" + std::string(kLimit - 4, 'e') + "\r\nx\r\n";
  }
  out = feedPieces(kChunked, lines + "0\r\n\r\n", {});
  EXPECT_TRUE(out.Done);
  // Leading zeros count too.
  out = feedPieces(kChunked, std::string(kLimit + 1, '0'), {});
  // The value stays 0 however many zeros come, so the overflow check does not stop this; only the
  // line limit does.
  EXPECT_EQ(out.Error, ReadError::kChunkLineTooLong);
}

TEST(BodyDecoderTest, TrailerLimit) {
  constexpr size_t kLimit = BodyDecoder::kMaxTrailerBytes;
  // "X: " + value + "\r\n" + "\r\n" of exactly the limit.
  std::string trailer = "X: " + std::string(kLimit - 7, 'v') + "\r\n\r\n";
  ASSERT_EQ(trailer.size(), kLimit);
  Outcome out = feedPieces(kChunked, "0\r\n" + trailer, {});
  EXPECT_TRUE(out.Done);
  // The last chunk's size line comes before the trailer, so its 3 bytes are not charged to the
  // trailer limit.
  EXPECT_EQ(out.Consumed, 3 + kLimit);
  out = feedPieces(kChunked, "0\r\n" + trailer,
                   std::vector<size_t>(kLimit + 3, 1));
  EXPECT_TRUE(out.Done);
  // Now 65537 bytes: the section goes over the limit on its very last LF, just as the body would
  // have ended.
  trailer.insert(3, 1, 'v');
  out = feedPieces(kChunked, "0\r\n" + trailer, {});
  EXPECT_EQ(out.Error, ReadError::kTrailerTooLarge);
}

TEST(BodyDecoderTest, StopsWhenTheDataBudgetIsSpent) {
  static const struct {
    BodyFraming Framing;
    uint64_t Length;
    std::string_view Bytes;
    uint64_t Budget;
    size_t Consumed;
    uint64_t DataBytes;
    bool Done;
  } kCases[] = {
      // The budget ends inside a chunk: stop before the next data byte.
      {BodyFraming::kChunked, 0, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 7, 15,
       7, false},
      // It ends with a chunk: the next size line is still read.
      {BodyFraming::kChunked, 0, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 5, 13,
       5, false},
      // It ends with the last data byte: the body is complete.
      {BodyFraming::kChunked, 0, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nGET", 8,
       23, 8, true},
      {BodyFraming::kChunked, 0, "5\r\nhello\r\n0\r\n\r\n", 0, 3, 0, false},
      {BodyFraming::kChunked, 0, "0\r\n\r\n", 0, 5, 0, true},
      {BodyFraming::kLength, 10, "0123456789", 4, 4, 4, false},
      {BodyFraming::kLength, 10, "0123456789GET", 10, 10, 10, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Bytes) + " budget " + std::to_string(c.Budget));
    const Outcome out =
        decodeEveryWay(BodyDecoder(c.Framing, c.Length), c.Bytes, c.Budget);
    EXPECT_EQ(out.Error, ReadError::kNone);
    EXPECT_EQ(out.Consumed, c.Consumed);
    EXPECT_EQ(out.DataBytes, c.DataBytes);
    EXPECT_EQ(out.Done, c.Done);
    // With no error, a run that has not ended the body must have stopped right before a data byte.
    EXPECT_EQ(out.WantsData, !c.Done);
  }
}

TEST(BodyDecoderTest, DiscardsUpToALimit) {
  // How the connection skips an unread body of at most 256 KiB.
  constexpr uint64_t kDiscard = 262'144;
  static const struct {
    size_t DataSize;
    bool Fits;
  } kCases[] = {{kDiscard - 1, true}, {kDiscard, true}, {kDiscard + 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.DataSize);
    std::string body;
    for (size_t left = c.DataSize; left > 0;) {
      // A full chunk of 1000 bytes has the size 3e8; the last one holds what is left, 144 bytes
      // when DataSize is 262144.
      const size_t n = std::min<size_t>(left, 1000);
      char size[16];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      body.append(size, static_cast<size_t>(len));
      body.append(n, 'd');
      body += "\r\n";
      left -= n;
    }
    body += "0\r\n\r\n";
    // A full chunk takes 1007 bytes with its framing, so pieces of 333 cut each one at different
    // places. The 4000 pieces reach well past the end of the body.
    const Outcome chunked =
        feedPieces(kChunked, body, std::vector<size_t>(4000, 333), kDiscard);
    EXPECT_EQ(chunked.Done, c.Fits);
    // One byte over the limit leaves the decoder waiting for that byte with the budget spent,
    // which tells a caller that the body was not skipped in full.
    EXPECT_EQ(chunked.WantsData, !c.Fits);
    EXPECT_EQ(chunked.DataBytes, std::min<uint64_t>(c.DataSize, kDiscard));
    if (c.Fits) {
      EXPECT_EQ(chunked.Consumed, body.size());
    }

    const std::string data(c.DataSize, 'd');
    const Outcome length =
        feedPieces(BodyDecoder(BodyFraming::kLength, c.DataSize), data,
                   std::vector<size_t>(4000, 333), kDiscard);
    EXPECT_EQ(length.Done, c.Fits);
    EXPECT_EQ(length.WantsData, !c.Fits);
  }
}

}  // namespace
}  // namespace http
