// PNG export: the palette image of a raster and its 1-bit PNG encoding.
#include "raster/raster_png.h"

#include <csetjmp>
#include <cstring>

#include <png.h>

#include "base/scratch_blocks.h"
#include "raster/raster_image.h"

namespace varnel::raster {

namespace {

struct PngSink {
  std::string* out;
};

void writeToString(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// The encoder's working memory (about 256 KiB of compression state per
// image) comes from the shared scratch blocks: copies are encoded on many
// threads at once, and malloc would keep that memory in each of their arenas.
png_voidp allocateScratch(png_structp, png_alloc_size_t size) { return scratch::Allocate(size); }
void releaseScratch(png_structp, png_voidp block) { scratch::Release(block); }

// Writes a 1-bit, two-colour palette PNG whose packed rows are `rows`
// (`rowBytes` each, MSB = leftmost pixel, 1 = black). libpng reports
// failures by longjmp, so everything with a destructor lives in the caller.
bool writePalettePNG(const uint8_t* rows, int64_t rowBytes, int64_t width, int64_t height,
                     std::string* out) {
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr, nullptr,
                                              allocateScratch, releaseScratch);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  PngSink sink{out};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, writeToString, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  for (int64_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rows + y * rowBytes));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// PNG limits each side to 2^31 - 1 pixels.
constexpr int64_t kMaxPNGSide = 0x7FFFFFFF;

}  // namespace

bool HasPngImage(const RasterImage& img) {
  // DataRows is 0 for a Width that is not a positive multiple of 8, a
  // Height below 1 and for Content shorter than one row.
  return img.DataRows() > 0;
}

std::optional<PalettedImage> RasterImage::ToPngImage() const {
  if (!HasPngImage(*this)) return std::nullopt;
  int64_t rows = DataRows();
  // Rows missing from the data would read white anyway; the palette image
  // keeps the claimed height only when the data holds it.
  PalettedImage out{Width, rows, std::vector<uint8_t>(Width * rows, 0)};
  int64_t rowBytes = RowBytes();
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* src = Content.data() + y * rowBytes;
    uint8_t* dst = out.Pix.data() + y * Width;
    for (int64_t i = 0; i < rowBytes; ++i) {
      uint8_t b = src[i];
      if (b == 0) continue;
      for (int bit = 0; bit < 8; ++bit) dst[i * 8 + bit] = (b >> (7 - bit)) & 1;
    }
  }
  return out;
}

Result<std::string> EncodePNG(const PalettedImage& img) {
  if (img.Width <= 0 || img.Height <= 0 || img.Width > kMaxPNGSide || img.Height > kMaxPNGSide) {
    return Fail(Error::New(ErrorKind::kInvalid, "png: invalid image size"));
  }
  if (static_cast<uint64_t>(img.Pix.size()) / static_cast<uint64_t>(img.Height) <
      static_cast<uint64_t>(img.Width)) {
    return Fail(Error::New(ErrorKind::kInvalid, "png: pixel data shorter than the image"));
  }
  int64_t rowBytes = (img.Width + 7) / 8;
  std::vector<uint8_t> packed(rowBytes * img.Height, 0);
  for (int64_t y = 0; y < img.Height; ++y) {
    const uint8_t* src = img.Pix.data() + y * img.Width;
    uint8_t* dst = packed.data() + y * rowBytes;
    for (int64_t x = 0; x < img.Width; ++x) {
      if (src[x] != 0) dst[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
  }
  std::string out;
  if (!writePalettePNG(packed.data(), rowBytes, img.Width, img.Height, &out)) {
    return Fail(Error::New("png: encoding failed"));
  }
  return out;
}

Result<std::string> EncodePNG(const RasterImage& img) {
  int64_t rows = img.DataRows();
  if (!HasPngImage(img) || img.Width > kMaxPNGSide || rows > kMaxPNGSide) {
    return Fail(Error::New(ErrorKind::kInvalid, "png: invalid image size"));
  }
  std::string out;
  if (!writePalettePNG(img.Content.data(), img.RowBytes(), img.Width, rows, &out)) {
    return Fail(Error::New("png: encoding failed"));
  }
  return out;
}

}  // namespace varnel::raster
