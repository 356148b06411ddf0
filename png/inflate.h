#ifndef PNG_INFLATE_H_
#define PNG_INFLATE_H_

// The decompressor of the image data: a zlib stream around deflate blocks.
//
//   zlib    = cmf:u8 flg:u8 block+ adler32:u32be
//   cmf     = method:4 (8, deflate) window:4 (at most 7: 32 KiB), low bits first
//   flg     = check:5 dict:1 (0) level:2, with (cmf * 256 + flg) % 31 == 0
//   block   = final:1 type:2 (stored | fixed | dynamic), bits read from the
//             low end of each byte; the last block has final = 1
//   stored  = pad to a byte, len:u16le nlen:u16le (= ~len), len raw bytes
//   dynamic = hlit:5 (+257, at most 286) hdist:5 (+1) hclen:4 (+4)
//             code-length lengths:3 * hclen, then hlit + hdist code lengths
//             as one sequence, 16/17/18 repeating within that count
//
// Every rule is enforced: block type 3, a stored length whose complement
// is wrong, a Huffman code that is over-subscribed or incomplete (except a
// literal/length or distance code of a single one-bit code, or a distance
// code of none), literal/length symbols 286 and 287, distance symbols 30
// and 31, a distance beyond the start of the data, a code length repeat
// with nothing before it or running past the declared count, a missing
// end-of-block code, a stream that stops short, and a wrong Adler-32.
//
// The decoder inflates with this rather than with libdeflate's
// decompressor for that strictness: libdeflate (1.14 and 1.23, say) decodes
// streams the format forbids, such as dynamic headers of 287 or 288
// literal/length codes (and 1.14 repeats of zero lengths past the declared count)
// (InflateTest.LibdeflateAcceptsStreamsTheFormatForbids). It costs about
// a sixth as much time again: for the 1.44 MB of neve.png's image data
// 5.70 million instructions against libdeflate's 4.21 million,
//   valgrind --tool=callgrind --toggle-collect='png::Inflate(*'
//       build/release/bench/png_bench --benchmark_filter=BM_InflateNeve
//       --benchmark_min_time=0.01
// (callgrind's summary; libdeflate's with
// --toggle-collect=libdeflate_zlib_decompress), and 1.14 to 1.16 times
// its time, medians of seven repetitions in three runs on a loaded machine:
//   build/release/bench/png_bench --benchmark_filter=BM_InflateNeve
//       --benchmark_repetitions=7 --benchmark_report_aggregates_only=true

#include <cstdint>
#include <span>

#include "png/errors.h"

namespace png {

// Inflates the zlib stream `in`, whose data must fill `out` exactly.
// kBadZlib for a stream that breaks a rule above; kTooMuchData as soon as
// the data would go past out, or when bytes follow the stream;
// kTooLittleData when a sound stream ends before out is full.
[[nodiscard]] Error Inflate(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace png

#endif  // PNG_INFLATE_H_
