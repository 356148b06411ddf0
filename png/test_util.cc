/*
 * Gives tests a second opinion on PNG output: streams are cut into chunks, rows filtered and
 * unfiltered by direct arithmetic, and whole pictures decoded through libpng. DecodeWithLibpng
 * owns libpng's structs and hands the reading to readAll, which pulls bytes through a Reader and
 * leaves by longjmp on an error. Filtering and unfiltering share one predictor, and the filter
 * choice runs the reference filter once per type.
 */
#include "png/test_util.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <libdeflate.h>

#include "png/bytes.h"

namespace png::test {
namespace {

struct Reader {
  std::span<const uint8_t> In;
  size_t At = 0;
};

// libpng's callbacks run inside its C frames; they hold no C++ objects with
// destructors, so a longjmp out of them is safe.
void readFromMemory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // At never passes In.size(), so the subtraction cannot wrap. png_error does not return, so the
  // copy below runs only when n bytes remain.
  if (n > r->In.size() - r->At) png_error(png, "read past the end");
  std::memcpy(out, r->In.data() + r->At, n);
  r->At += n;
}

struct ErrorText {
  char Text[256] = {};
};

void onError(png_structp png, png_const_charp msg) {
  auto* e = static_cast<ErrorText*>(png_get_error_ptr(png));
  // Copies at most 255 bytes; the last byte keeps its initial zero, so a longer message is cut but
  // still terminated.
  std::strncpy(e->Text, msg, sizeof e->Text - 1);
  // libpng requires an error callback not to return; this lands at the setjmp in readAll.
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

// Everything that can longjmp stays in here; `out` is only filled, and the
// caller discards it on failure.
bool readAll(png_structp png, png_infop info, Decoded& out) {
  // A later error comes back here with a nonzero value and turns into false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  out.Width = w;
  out.Height = h;
  out.BitDepth = depth;
  out.ColourType = colour;
  out.Interlace = interlace;
  // Must precede png_read_update_info, so that the row size counts unpacked samples: 10 one-bit
  // pixels take 10 bytes, not 2.
  if (depth < 8) png_set_packing(png);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  out.Rows.assign(h, Bytes(rowBytes));
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out.Rows[y].data(), nullptr);
  png_read_end(png, nullptr);

  png_colorp plte = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &plte, &entries) != 0) {
    for (int i = 0; i < entries; ++i) {
      out.Palette.insert(out.Palette.end(), {plte[i].red, plte[i].green, plte[i].blue});
    }
  }
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  // Only for indexed colour does tRNS hold a list of alphas; for other types it names a single
  // colour.
  if (colour == PNG_COLOR_TYPE_PALETTE &&
      png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) != 0) {
    out.Transparency.assign(alphas, alphas + alphaCount);
  }
  return true;
}

}  // namespace

bool VectorSink::Write(std::span<const uint8_t> bytes) {
  // data_ never grows past limit_, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a write of 3 is refused and the 8 stay. The refusing write itself is not counted, and
  // later ones fail whatever their size.
  if (refused_ || bytes.size() > limit_ - data_.size()) {
    if (refused_) ++writes_after_refusal_;
    refused_ = true;
    return false;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<Chunk>> SplitChunks(std::span<const uint8_t> png) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(kSig, kSig + 8, png.begin())) return std::nullopt;
  std::vector<Chunk> chunks;
  size_t at = 8;
  while (at < png.size()) {
    // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each.
    if (png.size() - at < 12) return std::nullopt;
    const uint32_t n = Load32(&png[at]);
    // Subtracting on this side avoids overflow from a huge n.
    if (png.size() - at - 12 < n) return std::nullopt;
    Chunk c;
    c.Type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
    c.Data.assign(&png[at + 8], &png[at + 8] + n);
    // The CRC covers type and data but not the length. A mismatch only clears CrcOk; splitting
    // goes on.
    const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, &png[at + 4], 4 + size_t{n}));
    c.CrcOk = crc == Load32(&png[at + 8 + n]);
    chunks.push_back(std::move(c));
    at += 12 + size_t{n};
  }
  return chunks;
}

// Picks the neighbour closest to a + b - c, ties going to a, then b. For a=10, b=30, c=12, p is 28
// and the distances are 18, 2 and 16, so b wins.
int ReferencePaeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

namespace {
int predict(int type, int a, int b, int c) {
  switch (type) {
    case 1: return a;
    case 2: return b;
    // The sum is an int, so 200 and 100 give 150 without wrapping at 256.
    case 3: return (a + b) / 2;
    case 4: return ReferencePaeth(a, b, c);
    default: return 0;
  }
}

// The prediction for byte i of the raw row `row` (only the bytes before i
// are read) under the raw row prev above it, empty for zeros.
int predictAt(int type, const Bytes& row, const Bytes& prev, size_t i, size_t bpp) {
  const int a = i >= bpp ? row[i - bpp] : 0;
  const int b = prev.empty() ? 0 : prev[i];
  const int c = (i >= bpp && !prev.empty()) ? prev[i - bpp] : 0;
  return predict(type, a, b, c);
}
}  // namespace

Bytes ReferenceFilter(int type, const Bytes& row, const Bytes& prev, size_t bpp) {
  Bytes out(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    // Differences wrap modulo 256: 5 under a prediction of 10 becomes 251.
    out[i] = static_cast<uint8_t>((row[i] - predictAt(type, row, prev, i, bpp)) & 0xFF);
  }
  return out;
}

Bytes ReferenceUnfilter(int type, const Bytes& filtered, const Bytes& prev, size_t bpp) {
  Bytes row(filtered.size());
  for (size_t i = 0; i < row.size(); ++i) {
    // Passes the row still being built, so bytes must be restored left to right. The wrap undoes
    // the filter's: 251 + 10 = 261 gives 5.
    row[i] = static_cast<uint8_t>((filtered[i] + predictAt(type, row, prev, i, bpp)) & 0xFF);
  }
  return row;
}

// Takes the filter with the smallest sum of absolute filtered bytes read as signed, so 251 counts
// as 5. The strict comparison lets the earlier entry of kOrder win a tie: an all-zero row with no
// row above gets type 2.
FilterType ReferenceChoice(const Bytes& row, const Bytes& prev, size_t bpp) {
  static const int kOrder[] = {2, 4, 0, 1, 3};
  int best = -1;
  long bestSum = 0;
  for (int t : kOrder) {
    long sum = 0;
    for (uint8_t v : ReferenceFilter(t, row, prev, bpp)) sum += std::abs(static_cast<int8_t>(v));
    if (best < 0 || sum < bestSum) {
      best = t;
      bestSum = sum;
    }
  }
  return static_cast<FilterType>(best);
}

std::optional<Decoded> DecodeWithLibpng(std::span<const uint8_t> png, std::string* error) {
  // libpng keeps pointers to text and reader, so both must live until the read struct is
  // destroyed.
  ErrorText text;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &text, onError, onWarning);
  if (p == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(p);
  Reader reader{png};
  png_set_read_fn(p, &reader, readFromMemory);
  Decoded out;
  const bool ok = info != nullptr && readAll(p, info, out);
  // Runs on success and failure alike; info may be null here.
  png_destroy_read_struct(&p, &info, nullptr);
  if (!ok) {
    if (error) *error = text.Text;
    return std::nullopt;
  }
  return out;
}

}  // namespace png::test
