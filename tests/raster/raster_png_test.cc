/*
 * Checks the PNG path for 1-bit packed rasters. ToPngImage unpacks each row's bits, most
 * significant bit first, into one palette index per pixel (1 for a set bit) and leaves the
 * raster's Content unchanged. HasPngImage, ToPngImage and EncodePNG are checked to refuse the same
 * degenerate shapes. The encoders are checked by decoding their bytes back with libpng's
 * simplified reader and reading bit depth and colour type straight from the IHDR header.
 */
#include "raster/raster_png.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <png.h>

#include "raster/raster_fixture.h"
#include "raster/raster_image.h"

namespace varnel::raster {
namespace {

// Decodes PNG bytes with libpng's simplified reader into one grey byte per
// pixel (0 black, 255 white), and reports the stored format.
struct Decoded {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> grey;
  // Read from the raw header bytes, so they report what was stored rather than the grey format the
  // reader converts to.
  int bitDepth = 0, colorType = 0;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be used in a
// function that returns a Decoded.
Decoded decodePNG(const std::string& bytes) {
  Decoded d;
  png_image image;
  // The simplified API requires a zeroed png_image with its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  // Set after begin_read, which fills in the stored format, so libpng converts the palette pixels
  // to one grey byte each.
  image.format = PNG_FORMAT_GRAY;
  d.width = image.width;
  d.height = image.height;
  // With a row stride of 0 the rows are tightly packed, so for grey this is width times height
  // bytes and pixel (x, y) sits at y * width + x.
  d.grey.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.grey.data(), 0, nullptr));
  // IHDR: bit depth at byte 24, colour type at byte 25.
  d.bitDepth = static_cast<uint8_t>(bytes[24]);
  d.colorType = static_cast<uint8_t>(bytes[25]);
  return d;
}

TEST(RasterPng, ToPngImageMapsBitsToPaletteIndexes) {
  RasterImagePtr img = NewRasterImage(16, 1);
  // 0x80 sets the first pixel of byte 0 and 0x01 the last pixel of byte 1, so pixels 0 and 15 of
  // the 16-pixel row get index 1.
  img->Content = {0x80, 0x01};
  std::optional<PalettedImage> p = img->ToPngImage();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Width, 16);
  EXPECT_EQ(p->Height, 1);
  std::vector<uint8_t> want(16, 0);
  want[0] = want[15] = 1;
  EXPECT_EQ(p->Pix, want);
  // The conversion must not modify the packed source bytes.
  EXPECT_EQ(img->Content, (std::vector<uint8_t>{0x80, 0x01}));
}

// The palette image, HasPngImage and the raster encoder agree on which
// images have nothing to show.
TEST(RasterPng, ToPngImageOfEmptyImagesIsNone) {
  struct Case {
    const char* name;
    int64_t width, height;
    std::vector<uint8_t> content;
    bool want;
  };
  // A 16-pixel row needs 2 bytes. Non-positive heights, content shorter than one row, or a width
  // that is not a multiple of 8 give nothing, while one complete row is enough even when Height
  // claims 4.
  const Case cases[] = {
      {"zero height", 16, 0, {0xFF, 0xFF}, false},
      {"negative height", 16, -1, {0xFF, 0xFF}, false},
      {"no content", 16, 4, {}, false},
      {"content shorter than a row", 16, 1, {0xFF}, false},
      {"width not a multiple of 8", 12, 1, {0xFF, 0xFF}, false},
      {"one row of data under a taller claim", 16, 4, {0x80, 0x01}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImage img;
    img.Width = c.width;
    img.Height = c.height;
    img.Content = c.content;
    EXPECT_EQ(HasPngImage(img), c.want);
    EXPECT_EQ(img.ToPngImage().has_value(), c.want);
    EXPECT_EQ(EncodePNG(img).has_value(), c.want);
  }
}

TEST(RasterPng, AllWhiteGivesAllZeroEntries) {
  // A new image has no set bits: 24 × 3 = 72 entries, all index 0.
  std::optional<PalettedImage> p = NewRasterImage(24, 3)->ToPngImage();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Pix, std::vector<uint8_t>(72, 0));
}

// Both encoders write a 1-bit palette PNG that decodes to the raster: black
// ink (0) where bits are set, white (255) elsewhere.
TEST(RasterPng, EncodedPNGShowsTheRaster) {
  // The fixed seed makes the random raster the same on every run.
  std::mt19937_64 rng(3);
  RasterImagePtr img = testing::RandomImage(rng, 40, 7, 0.3);
  Result<std::string> fromPalette = EncodePNG(*img->ToPngImage());
  Result<std::string> fromRaster = EncodePNG(*img);
  ASSERT_TRUE(fromPalette.has_value()) << fromPalette.error().message();
  ASSERT_TRUE(fromRaster.has_value()) << fromRaster.error().message();
  // Both paths must produce byte-identical files.
  EXPECT_EQ(*fromPalette, *fromRaster);
  Decoded d = decodePNG(*fromRaster);
  EXPECT_EQ(d.bitDepth, 1);
  EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_PALETTE);
  ASSERT_EQ(d.width, 40);
  ASSERT_EQ(d.height, 7);
  for (int64_t y = 0; y < 7; ++y) {
    for (int64_t x = 0; x < 40; ++x) {
      ASSERT_EQ(d.grey[y * 40 + x], img->GetPixel(x, y) ? 0 : 255) << x << "," << y;
    }
  }
}

TEST(RasterPng, EncodePNGPacksWidthsThatAreNotWholeBytes) {
  // Width 5 is not a whole byte, so each 1-bit row must be padded. Row 0 {1,0,0,0,1} decodes to
  // 0,255,255,255,0 and row 1 {0,1,0,1,0} decodes to 255,0,255,0,255.
  PalettedImage p{5, 2, {1, 0, 0, 0, 1, 0, 1, 0, 1, 0}};
  Result<std::string> png = EncodePNG(p);
  ASSERT_TRUE(png.has_value());
  Decoded d = decodePNG(*png);
  EXPECT_EQ(d.grey, (std::vector<uint8_t>{0, 255, 255, 255, 0, 255, 0, 255, 0, 255}));
}

TEST(RasterPng, EncodePNGRefusesShortOrEmptyImages) {
  // 4 × 2 needs 8 entries but 3 are given. The next two have zero width and negative height.
  EXPECT_FALSE(EncodePNG(PalettedImage{4, 2, {0, 0, 0}}).has_value());
  EXPECT_FALSE(EncodePNG(PalettedImage{0, 2, {}}).has_value());
  EXPECT_FALSE(EncodePNG(PalettedImage{4, -1, {}}).has_value());
}

}  // namespace
}  // namespace varnel::raster
