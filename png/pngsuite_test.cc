// The decoder against the PngSuite corpus, with libpng as the judge: files
// named x* must fail; every other file decodes to the kind its header and
// tRNS call for, with the pixels libpng reads, and survives re-encoding.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "png/decode.h"
#include "png/encode.h"
#include "png/test_util.h"

namespace png {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct SuiteFile {
  std::string Name;
  Bytes Data;
};

// The corpus, or nullopt with the reason it is not there.
std::optional<std::vector<SuiteFile>> loadSuite(std::string& why) {
  const fs::path dir = KOCH_PNGSUITE_DIR;
  std::error_code ec;
  std::vector<SuiteFile> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".png") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.push_back({e.path().filename().string(),
                   Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  if (ec || out.empty()) {
    why = "no PngSuite files in " + dir.string() + " (set KOCH_PNGSUITE_DIR)";
    return std::nullopt;
  }
  std::sort(out.begin(), out.end(),
            [](const SuiteFile& a, const SuiteFile& b) { return a.Name < b.Name; });
  return out;
}

// What libpng makes of a stream, expanded to straight RGBA: 8 bits a sample
// for depths up to 8, 16 bits (big-endian) for depth 16.
struct Rgba {
  uint32_t Width = 0;
  uint32_t Height = 0;
  int ColourType = 0;
  int BitDepth = 0;
  bool HasTrns = false;
  int PaletteEntries = 0;
  Bytes Pixels;
};

struct Reader {
  const Bytes* In;
  size_t At;
};

// libpng's callbacks hold no C++ objects with destructors, so libpng may
// longjmp out of them.
void readFromMemory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->In->size() - r->At) png_error(png, "read past the end");
  std::memcpy(out, r->In->data() + r->At, n);
  r->At += n;
}
void quietWarning(png_structp, png_const_charp) {}

// Everything that may longjmp stays in here; out is discarded on failure.
bool readRgba(png_structp png, png_infop info, Rgba& out, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0;
  png_uint_32 h = 0;
  int depth = 0;
  int colour = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
  out.Width = w;
  out.Height = h;
  out.BitDepth = depth;
  out.ColourType = colour;
  out.HasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_colorp plte = nullptr;
  if (colour == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &plte, &out.PaletteEntries);
  png_set_expand(png);  // palette to RGB, grey to 8 bits, tRNS to alpha
  png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !out.HasTrns) {
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  out.Pixels.assign(stride * h, 0);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.Pixels.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

std::optional<Rgba> libpngRgba(const Bytes& data) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quietWarning);
  png_infop info = png_create_info_struct(png);
  Reader r{&data, 0};
  png_set_read_fn(png, &r, readFromMemory);
  Rgba out;
  std::vector<png_bytep> rows;
  const bool ok = readRgba(png, info, out, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

// Our picture as straight RGBA at the same layout as libpngRgba gives.
Bytes straightRgba(const image::AnyPicture& any) {
  Bytes out;
  auto push16 = [&out](const uint8_t* p) { out.insert(out.end(), p, p + 2); };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        const std::span<const uint8_t> pix = p.Pix();
        const size_t n = pix.size() / P::kBytesPerPixel;
        for (size_t i = 0; i < n; ++i) {
          const uint8_t* s = pix.data() + i * P::kBytesPerPixel;
          if constexpr (P::kKind == image::Kind::kGray8) {
            out.insert(out.end(), {s[0], s[0], s[0], 255});
          } else if constexpr (P::kKind == image::Kind::kGray16) {
            push16(s);
            push16(s);
            push16(s);
            out.insert(out.end(), {255, 255});
          } else if constexpr (P::kKind == image::Kind::kRgb8) {
            out.insert(out.end(), {s[0], s[1], s[2], 255});
          } else if constexpr (P::kKind == image::Kind::kRgb16) {
            out.insert(out.end(), s, s + 6);
            out.insert(out.end(), {255, 255});
          } else if constexpr (P::kKind == image::Kind::kPaletted) {
            const image::Nrgba8 c = p.Palette().at(s[0]);
            out.insert(out.end(), {c.R, c.G, c.B, c.A});
          } else {
            // The decoder gives no premultiplied kind, so the bytes are
            // straight.
            out.insert(out.end(), s, s + P::kBytesPerPixel);
          }
        }
      },
      any);
  return out;
}

// The decoder's table: the picture kind for a colour type, depth and tRNS.
image::Kind expectedKind(int colour, int depth, bool trns) {
  using image::Kind;
  const bool wide = depth == 16;
  switch (colour) {
    case 0: return trns ? (wide ? Kind::kNrgba16 : Kind::kNrgba8) : (wide ? Kind::kGray16 : Kind::kGray8);
    case 2: return trns ? (wide ? Kind::kNrgba16 : Kind::kNrgba8) : (wide ? Kind::kRgb16 : Kind::kRgb8);
    case 3: return Kind::kPaletted;
    default: return wide ? Kind::kNrgba16 : Kind::kNrgba8;
  }
}

image::Kind kindOf(const image::AnyPicture& any) {
  return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kKind; }, any);
}

// Whether some alpha of straight RGBA pixels at `depth` is below full.
bool anyTranslucent(const Bytes& rgba, int depth) {
  const size_t step = depth == 16 ? 8 : 4;
  for (size_t i = step - 1; i < rgba.size(); i += step) {
    if (rgba[i] != 0xFF) return true;
  }
  return false;
}

class PngSuiteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    files_ = loadSuite(why);
    if (!files_) GTEST_SKIP() << why;
  }
  const std::vector<SuiteFile>& files() const { return *files_; }

 private:
  std::optional<std::vector<SuiteFile>> files_;
};

TEST_F(PngSuiteTest, DamagedFilesFail) {
  for (const SuiteFile& f : files()) {
    if (f.Name[0] != 'x') continue;
    SCOPED_TRACE(f.Name);
    EXPECT_FALSE(Decode(f.Data).Ok());
  }
}

TEST_F(PngSuiteTest, GoodFilesDecodeAsLibpngReadsThem) {
  for (const SuiteFile& f : files()) {
    if (f.Name[0] == 'x') continue;
    SCOPED_TRACE(f.Name);
    const std::optional<Rgba> want = libpngRgba(f.Data);
    ASSERT_TRUE(want.has_value());
    const DecodeResult got = Decode(f.Data);
    ASSERT_TRUE(got.Ok()) << ToString(got.Err());
    EXPECT_EQ(kindOf(got.Picture()), expectedKind(want->ColourType, want->BitDepth, want->HasTrns));
    EXPECT_TRUE(want->Pixels == straightRgba(got.Picture()));
    std::visit(
        [&](const auto& p) {
          EXPECT_EQ(p.Bounds(), (image::Rectangle{0, 0, want->Width, want->Height}));
        },
        got.Picture());
  }
}

// Encoded again, a picture takes the colour type and depth of the table
// and libpng reads back the same pixels.
TEST_F(PngSuiteTest, ReencodedFilesKeepTheirPixels) {
  for (const SuiteFile& f : files()) {
    if (f.Name[0] == 'x') continue;
    SCOPED_TRACE(f.Name);
    const std::optional<Rgba> want = libpngRgba(f.Data);
    const DecodeResult got = Decode(f.Data);
    ASSERT_TRUE(want && got.Ok());
    test::VectorSink sink;
    ASSERT_EQ(Encode(got.Picture(), sink), Error::kOk);
    const std::optional<Rgba> back = libpngRgba(sink.Data());
    ASSERT_TRUE(back.has_value());

    const int depth = want->BitDepth == 16 ? 16 : 8;
    int wantType = 0;
    int wantDepth = depth;
    if (want->ColourType == 3) {
      const auto& p = std::get<image::PalettedImage>(got.Picture());
      const size_t n = p.Palette().size();
      wantType = 3;
      wantDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    } else if (want->ColourType == 0 && !want->HasTrns) {
      wantType = 0;
    } else {
      wantType = anyTranslucent(want->Pixels, depth) ? 6 : 2;
    }
    EXPECT_EQ(back->ColourType, wantType);
    EXPECT_EQ(back->BitDepth, wantDepth);
    EXPECT_TRUE(back->Pixels == want->Pixels);
  }
}

}  // namespace
}  // namespace png
