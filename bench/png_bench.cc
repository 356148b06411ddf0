// The codec against libpng at its default settings: encoding the Koch curve
// canvas, and decoding then encoding the stored picture; also the whole
// draw-and-encode of one /koch.png request, against the same drawing encoded
// by libpng. Prints the ratios at the end, and each route's own work: its
// time less libdeflate's compression alone of the same image data.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Server/koch.h"
#include "http/core/request.h"
#include "http/reply/response.h"
#include "image/picture.h"
#include "png/decode.h"
#include "png/encode.h"
#include "png/inflate.h"
#include "png/sink.h"
#include "tortlet/tortlet.h"

namespace {

// The canvas the server draws for /koch.png.
image::Canvas drawKoch() {
  image::Canvas c({0, 0, 500, 500});
  tortlet::Tortlet t = tortlet::NewTortlet(c, {250, 450});
  koch::kochCurve(t, 4.0, 4);
  return c;
}

class MemorySink : public png::ByteSink {
 public:
  MemorySink() { bytes_.reserve(1 << 16); }
  bool Write(std::span<const uint8_t> b) override {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return true;
  }
  void Clear() { bytes_.clear(); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

void BM_EncodeKochOurs(benchmark::State& state) {
  const image::Canvas canvas = drawKoch();
  MemorySink sink;
  for (auto _ : state) {
    sink.Clear();
    if (png::Encode(canvas, sink) != png::Error::kOk) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(sink.Size());
  }
  state.counters["bytes"] = static_cast<double>(sink.Size());
}
BENCHMARK(BM_EncodeKochOurs);

// libpng's callbacks: append to a vector, nothing to flush.
void libpngWrite(png_structp p, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
  out->insert(out->end(), data, data + n);
}
void libpngFlush(png_structp) {}

// Writes rows as a PNG of the given header with libpng's default filters
// and compression. out is only appended to inside the setjmp frame.
bool libpngWriteRows(png_bytepp rows, png_uint_32 w, png_uint_32 h, int depth, int colour,
                     std::vector<uint8_t>& out) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, &out, libpngWrite, libpngFlush);
  png_set_IHDR(p, info, w, h, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  png_write_image(p, rows);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

// Colour type 6 at 8 bits. The canvas holds only alpha 0 and 255, so its
// bytes are already straight.
bool libpngEncode(const image::Canvas& c, std::vector<png_bytep>& rows, std::vector<uint8_t>& out) {
  const auto h = static_cast<png_uint_32>(c.Bounds().Height());
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(c.Row(y).data());
  return libpngWriteRows(rows.data(), static_cast<png_uint_32>(c.Bounds().Width()), h, 8,
                         PNG_COLOR_TYPE_RGB_ALPHA, out);
}

void BM_EncodeKochLibpng(benchmark::State& state) {
  const image::Canvas canvas = drawKoch();
  std::vector<png_bytep> rows;
  std::vector<uint8_t> out;
  out.reserve(1 << 16);
  for (auto _ : state) {
    out.clear();
    if (!libpngEncode(canvas, rows, out)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeKochLibpng);

// One request's work in the handler: a fresh canvas, the drawing and the
// encoding into a reply.
void BM_DrawAndEncodeKoch(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    http::WrittenReply w;
    koch::kochImage(w, http::Request{});
    bytes = w.Body().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DrawAndEncodeKoch);

// The same request's work with libpng as the encoder: the fresh canvas and
// the drawing, then libpng's encoding.
void BM_DrawAndEncodeKochLibpng(benchmark::State& state) {
  std::vector<png_bytep> rows;
  std::vector<uint8_t> out;
  out.reserve(1 << 16);
  for (auto _ : state) {
    out.clear();
    const image::Canvas canvas = drawKoch();
    if (!libpngEncode(canvas, rows, out)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DrawAndEncodeKochLibpng);

// decoder benchmarks

// The stored picture the server decodes and encodes again at every request.
std::vector<uint8_t> readNeve() {
  std::vector<uint8_t> out;
  if (std::FILE* f = std::fopen(KOCH_NEVE_PATH, "rb")) {
    uint8_t buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

void BM_DecodeEncodeNeveOurs(benchmark::State& state) {
  const std::vector<uint8_t> file = readNeve();
  MemorySink sink;
  for (auto _ : state) {
    sink.Clear();
    const png::DecodeResult r = png::Decode(file);
    if (!r.Ok() || png::Encode(r.Picture(), sink) != png::Error::kOk) {
      state.SkipWithError("decode or encode failed");
      break;
    }
    benchmark::DoNotOptimize(sink.Size());
  }
  state.counters["bytes"] = static_cast<double>(sink.Size());
}
BENCHMARK(BM_DecodeEncodeNeveOurs);

// The zlib stream of the stored picture: its IDAT data, concatenated.
std::vector<uint8_t> neveStream(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> z;
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t n = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 |
                     size_t{file[at + 2]} << 8 | file[at + 3];
    if (n > file.size() - at - 12) break;
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
      z.insert(z.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
               file.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
    }
    at += n + 12;
  }
  return z;
}

// The image data of 800 x 600 8-bit RGB: a filter byte and 2,400 bytes a row.
constexpr size_t kNeveInflated = size_t{600} * (800 * 3 + 1);

// Inflating that stream with the decoder's own inflater, and with
// libdeflate's decompressor into the same buffer.
void BM_InflateNeveOurs(benchmark::State& state) {
  const std::vector<uint8_t> z = neveStream(readNeve());
  std::vector<uint8_t> out(kNeveInflated);
  for (auto _ : state) {
    if (png::Inflate(z, out) != png::Error::kOk) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_InflateNeveOurs);

void BM_InflateNeveLibdeflate(benchmark::State& state) {
  const std::vector<uint8_t> z = neveStream(readNeve());
  std::vector<uint8_t> out(kNeveInflated);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    if (libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), nullptr) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_InflateNeveLibdeflate);

// The image data that the encoder compresses for a PNG stream of `inflated`
// bytes of it (its filtered rows), read back from its output; empty when
// that fails.
std::vector<uint8_t> imageData(const std::vector<uint8_t>& png, size_t inflated) {
  std::vector<uint8_t> filtered(inflated);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const std::vector<uint8_t> z = neveStream(png);
  const bool ok = libdeflate_zlib_decompress(d, z.data(), z.size(), filtered.data(),
                                             filtered.size(), nullptr) == LIBDEFLATE_SUCCESS;
  libdeflate_free_decompressor(d);
  if (!ok) filtered.clear();
  return filtered;
}

// libdeflate at level 6 on `filtered`, with a compressor made for the call
// as the encoder makes one; the compressed size.
size_t compressOnce(const std::vector<uint8_t>& filtered, std::vector<uint8_t>& out) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  const size_t n =
      libdeflate_zlib_compress(c, filtered.data(), filtered.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  return n;
}

// The floor under each encoding: libdeflate at level 6 alone on the image
// data that the encoder compresses.
void compressAlone(benchmark::State& state, const std::vector<uint8_t>& png, size_t inflated) {
  const std::vector<uint8_t> filtered = imageData(png, inflated);
  if (filtered.empty()) {
    state.SkipWithError("no image data");
    return;
  }
  std::vector<uint8_t> out(inflated + inflated / 8 + 1024);
  size_t n = 0;
  for (auto _ : state) {
    n = compressOnce(filtered, out);
    benchmark::DoNotOptimize(n);
  }
  state.counters["bytes"] = static_cast<double>(n);
}

// The PNG stream the encoder writes for p; empty when it fails.
std::vector<uint8_t> encoded(const image::AnyPicture& p) {
  struct : png::ByteSink {
    std::vector<uint8_t> Out;
    bool Write(std::span<const uint8_t> b) override {
      Out.insert(Out.end(), b.begin(), b.end());
      return true;
    }
  } s;
  if (png::Encode(p, s) != png::Error::kOk) return {};
  return s.Out;
}

constexpr size_t kKochInflated = size_t{500} * (500 * 4 + 1);

void BM_CompressKochAlone(benchmark::State& state) {
  compressAlone(state, encoded(drawKoch()), kKochInflated);
}
BENCHMARK(BM_CompressKochAlone);

void BM_CompressNeveAlone(benchmark::State& state) {
  const png::DecodeResult r = png::Decode(readNeve());
  if (!r.Ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  compressAlone(state, encoded(r.Picture()), kNeveInflated);
}
BENCHMARK(BM_CompressNeveAlone);

// A route's own work, taken in pairs: each iteration times the route's
// whole work, then libdeflate's compression alone of the same image data,
// so that whatever else the machine runs weighs on both halves alike. The
// benchmark's time is that of both; the counter own_ns is the median over
// the iterations of the whole less the compression, which a moment of
// contention in one iteration does not move.
template <class Whole>
void ownWork(benchmark::State& state, const std::vector<uint8_t>& filtered, Whole whole) {
  if (filtered.empty()) {
    state.SkipWithError("no image data");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> out(filtered.size() + filtered.size() / 8 + 1024);
  std::vector<double> own_ns;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!whole()) {
      state.SkipWithError("the route failed");
      break;
    }
    const Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(compressOnce(filtered, out));
    const Clock::time_point t2 = Clock::now();
    own_ns.push_back(std::chrono::duration<double, std::nano>((t1 - t0) - (t2 - t1)).count());
  }
  if (own_ns.empty()) return;
  const auto middle = own_ns.begin() + static_cast<std::ptrdiff_t>(own_ns.size() / 2);
  std::nth_element(own_ns.begin(), middle, own_ns.end());
  state.counters["own_ns"] = *middle;
}

void BM_KochOwnWork(benchmark::State& state) {
  ownWork(state, imageData(encoded(drawKoch()), kKochInflated), [] {
    http::WrittenReply w;
    koch::kochImage(w, http::Request{});
    benchmark::DoNotOptimize(w.Body().data());
    return !w.Body().empty();
  });
}
BENCHMARK(BM_KochOwnWork);

void BM_NeveOwnWork(benchmark::State& state) {
  const std::vector<uint8_t> file = readNeve();
  const png::DecodeResult first = png::Decode(file);
  MemorySink sink;
  const std::vector<uint8_t> filtered =
      first.Ok() ? imageData(encoded(first.Picture()), kNeveInflated) : std::vector<uint8_t>{};
  ownWork(state, filtered, [&] {
    sink.Clear();
    const png::DecodeResult r = png::Decode(file);
    return r.Ok() && png::Encode(r.Picture(), sink) == png::Error::kOk;
  });
}
BENCHMARK(BM_NeveOwnWork);

struct LibpngInput {
  const std::vector<uint8_t>* Data;
  size_t At;
};

void libpngRead(png_structp p, png_bytep out, size_t n) {
  auto* in = static_cast<LibpngInput*>(png_get_io_ptr(p));
  if (n > in->Data->size() - in->At) png_error(p, "read past the end");
  std::memcpy(out, in->Data->data() + in->At, n);
  in->At += n;
}

// libpng at its defaults: read the rows as stored, write them back with the
// same header, default filters and compression. Rows and out are only
// filled, never resized, inside the setjmp frames.
bool libpngDecodeEncode(const std::vector<uint8_t>& file, std::vector<uint8_t>& pixels,
                        std::vector<png_bytep>& rows, std::vector<uint8_t>& out) {
  png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop ri = png_create_info_struct(r);
  LibpngInput in{&file, 0};
  if (setjmp(png_jmpbuf(r))) {
    png_destroy_read_struct(&r, &ri, nullptr);
    return false;
  }
  png_set_read_fn(r, &in, libpngRead);
  png_read_info(r, ri);
  png_uint_32 w = 0;
  png_uint_32 h = 0;
  int depth = 0;
  int colour = 0;
  png_get_IHDR(r, ri, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
  const size_t stride = png_get_rowbytes(r, ri);
  if (pixels.size() < stride * h || rows.size() < h) png_error(r, "buffers too small");
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + y * stride;
  png_read_image(r, rows.data());
  png_read_end(r, nullptr);
  png_destroy_read_struct(&r, &ri, nullptr);
  return libpngWriteRows(rows.data(), w, h, depth, colour, out);
}

void BM_DecodeEncodeNeveLibpng(benchmark::State& state) {
  const std::vector<uint8_t> file = readNeve();
  // Room for an 8-bit RGBA picture of up to 4096 x 4096.
  std::vector<uint8_t> pixels(size_t{4096} * 4096 * 4);
  std::vector<png_bytep> rows(4096);
  std::vector<uint8_t> out;
  out.reserve(1 << 20);
  for (auto _ : state) {
    out.clear();
    if (!libpngDecodeEncode(file, pixels, rows, out)) {
      state.SkipWithError("libpng failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DecodeEncodeNeveLibpng);

// Whether a run ended in an error rather than with figures. Google
// Benchmark up to 1.7 says so in error_occurred; from 1.8 on, a run that
// did not complete has a skipped value other than the default.
template <typename Run>
bool runFailed(const Run& r) {
  if constexpr (requires { r.error_occurred; }) {
    return r.error_occurred;
  } else {
    return r.skipped != decltype(r.skipped){};
  }
}

// Prints as usual and keeps each benchmark's real time per iteration: the
// median when the run is repeated, else the single figure.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (runFailed(r)) continue;
      const std::string& name = r.run_name.function_name;
      const auto own = r.counters.find("own_ns");
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_ns_[name] = r.GetAdjustedRealTime();
        if (own != r.counters.end()) median_ns_[name + "/own"] = own->second.value;
      } else if (r.run_type == Run::RT_Iteration) {
        ns_[name] = r.GetAdjustedRealTime();
        if (own != r.counters.end()) ns_[name + "/own"] = own->second.value;
      }
    }
  }
  // Our time over the peer's, or a negative value when one is missing.
  double Ratio(const std::string& ours, const std::string& peer) const {
    const double a = Ns(ours);
    const double b = Ns(peer);
    return (a < 0 || b <= 0) ? -1 : a / b;
  }
  double Ns(const std::string& name) const {
    if (auto m = median_ns_.find(name); m != median_ns_.end()) return m->second;
    if (auto i = ns_.find(name); i != ns_.end()) return i->second;
    return -1;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> median_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double koch = reporter.Ratio("BM_EncodeKochOurs", "BM_EncodeKochLibpng");
  if (koch >= 0) {
    std::printf("koch encode: ours %.0f ns, libpng %.0f ns, ours/libpng %.3f\n",
                reporter.Ns("BM_EncodeKochOurs"), reporter.Ns("BM_EncodeKochLibpng"), koch);
  }
  const double draw = reporter.Ratio("BM_DrawAndEncodeKoch", "BM_DrawAndEncodeKochLibpng");
  if (draw >= 0) {
    std::printf("/koch.png draw+encode: ours %.0f ns, libpng %.0f ns, ours/libpng %.3f "
                "(goal <= 0.15)\n",
                reporter.Ns("BM_DrawAndEncodeKoch"), reporter.Ns("BM_DrawAndEncodeKochLibpng"),
                draw);
  }
  const double neve = reporter.Ratio("BM_DecodeEncodeNeveOurs", "BM_DecodeEncodeNeveLibpng");
  if (neve >= 0) {
    std::printf("/pluto decode+encode: ours %.0f ns, libpng %.0f ns, ours/libpng %.3f "
                "(goal <= 0.30)\n",
                reporter.Ns("BM_DecodeEncodeNeveOurs"), reporter.Ns("BM_DecodeEncodeNeveLibpng"),
                neve);
  }
  // Each route's own work: what is left of its time once libdeflate's
  // compression of the same image data is taken out, from the figures
  // above and from the pairs.
  auto rest = [&](const char* route, const std::string& whole, const std::string& alone,
                  const std::string& paired) {
    const double w = reporter.Ns(whole);
    const double a = reporter.Ns(alone);
    if (w >= 0 && a >= 0) {
      std::printf("%s own work: %.0f ns (%.0f ns less compression alone %.0f ns)\n", route, w - a,
                  w, a);
    }
    const double p = reporter.Ns(paired + "/own");
    if (p >= 0) std::printf("%s own work, paired: %.0f ns\n", route, p);
  };
  rest("/koch.png", "BM_DrawAndEncodeKoch", "BM_CompressKochAlone", "BM_KochOwnWork");
  rest("/pluto", "BM_DecodeEncodeNeveOurs", "BM_CompressNeveAlone", "BM_NeveOwnWork");
  benchmark::Shutdown();
  return 0;
}
