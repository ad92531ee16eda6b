/*
 * Tests RasterImage and RasterSubImage through their public behaviour: construction rounds the
 * width up to whole bytes, pixels are single bits read and written with negative coordinates
 * wrapped once, rows are views into Content, and Select/SelectRows/Copy cut out areas. Several
 * tests give images whose Width, Height and Content disagree, to check every access stays inside
 * Content and reads come back white. Copy is checked on fixed cases and against a pixel-by-pixel
 * reference built from GetPixel and SetPixel on random areas.
 */
#include "raster/raster_image.h"

#include <random>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"

namespace varnel::raster {
namespace {

using testing::FromRows;
using testing::RandomImage;
using testing::ToRows;

TEST(RasterImage, NewRasterImageRoundsWidthUp) {
  // Width 13 becomes 16, so the two rows take 2 bytes each: 4 zero bytes in all, with Align
  // defaulting to "center".
  RasterImagePtr img = NewRasterImage(13, 2);
  EXPECT_EQ(img->Width, 16);
  EXPECT_EQ(img->Height, 2);
  EXPECT_EQ(img->Align, "center");
  EXPECT_EQ(img->Content, std::vector<uint8_t>(4, 0));

  // Any zero or negative dimension gives an image with no Content at all.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 5}, {8, 0}, {-8, 3}, {8, -3}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    EXPECT_TRUE(NewRasterImage(w, h)->Content.empty());
  }
}

TEST(RasterImage, SetPixelSetsAndClearsTheBit) {
  RasterImagePtr img = NewRasterImage(16, 1);
  // Bits are most significant first in each byte: x = 3 is 0x80 >> 3 = 0x10 of byte 0.
  img->SetPixel(3, 0, 1);
  EXPECT_EQ(img->Content[0], 0x10);
  img->SetPixel(3, 0, 2);  // any value but 1 clears
  EXPECT_EQ(img->Content[0], 0x00);
  img->SetPixelBlack(15, 0);
  EXPECT_EQ(img->Content[1], 0x01);
  // -16 plus the width 16 gives 0, the leftmost bit, 0x80.
  img->SetPixelBlack(-16, 0);  // counts once from the right edge: x = 0
  EXPECT_EQ(img->Content[0], 0x80);
}

TEST(RasterImage, GetPixelCountsNegativeCoordinatesOnce) {
  RasterImagePtr img = NewRasterImage(16, 2);
  img->SetPixelBlack(15, 1);
  struct Case { int64_t x, y; int want; };
  // A negative coordinate gets the dimension added once: -1 is column 15 or row 1. -17 becomes -1
  // and y = -3 becomes -1, both still outside, so they read 0, as do 16 and 2 at the far edges.
  const Case cases[] = {{15, 1, 1}, {-1, 1, 1}, {-1, -1, 1}, {15, -1, 1}, {-17, 1, 0},
                        {16, 1, 0}, {15, 2, 0}, {15, -3, 0}, {14, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.x << "," << c.y << ")");
    EXPECT_EQ(img->GetPixel(c.x, c.y), c.want);
  }
}

TEST(RasterImage, GetRowIsAViewAndEmptyOutsideTheData) {
  RasterImagePtr img = NewRasterImage(16, 3);
  // The span points into Content, so writing row[0] = 0xFF blackens pixels 0..7 of row 1.
  std::span<uint8_t> row = img->GetRow(1);
  ASSERT_EQ(row.size(), 2u);
  row[0] = 0xFF;
  EXPECT_EQ(img->GetPixel(0, 1), 1);
  EXPECT_TRUE(img->GetRow(-1).empty());
  EXPECT_TRUE(img->GetRow(3).empty());

  // With 5 bytes, row 1 (bytes 2..3) is whole but row 2 (bytes 4..5) is not, and a partial row
  // comes back empty rather than cut short.
  img->Content.resize(5);  // row 2 ends past the data
  EXPECT_EQ(img->GetRow(1).size(), 2u);
  EXPECT_TRUE(img->GetRow(2).empty());
}

// Fields that disagree with the data, as images from outside may: nothing is
// read or written outside Content (ASan would see it), reads give white.
TEST(RasterImage, InconsistentFieldsNeverReachPastContent) {
  struct Case { const char* name; int64_t width, height; size_t bytes; };
  const Case cases[] = {
      {"width not a multiple of 8", 12, 2, 4},
      {"height beyond data", 16, 1000000, 4},
      {"width beyond data", 1 << 30, 2, 4},
      {"negative width", -16, 2, 4},
      {"negative height", 16, -2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImage img;
    img.Width = c.width;
    img.Height = c.height;
    img.Content.assign(c.bytes, 0xFF);
    // c.height - 1 and c.width - 1 probe the far corner the fields claim, which may be negative or
    // far beyond the data.
    for (int64_t y : {int64_t{0}, int64_t{1}, int64_t{5}, c.height - 1}) {
      for (int64_t x : {int64_t{0}, int64_t{7}, int64_t{40}, c.width - 1}) {
        // A black read must come from a byte that exists, at row-major offset y * (width / 8) + x
        // / 8.
        if (img.GetPixel(x, y) == 1) {
          EXPECT_LT((y * (c.width / 8) + x / 8), static_cast<int64_t>(c.bytes));
        }
        img.SetPixel(x, y, 0);
      }
      EXPECT_LE(img.GetRow(y).size(), c.bytes);
    }
    EXPECT_EQ(img.Content.size(), c.bytes);
  }
}

TEST(RasterImage, CheckReportsTheWidthFault) {
  RasterImage img;
  img.Width = 12;
  img.Height = 1;
  img.Content.assign(2, 0);
  Error err = img.Check();
  EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
  EXPECT_EQ(err.message(), "RasterImage width must be a multiple of 8 !");

  img.Width = 16;
  EXPECT_TRUE(img.Check().ok());
  // With width 16, two rows need 4 bytes but Content holds 2, so Check also compares the data
  // length with the dimensions.
  img.Height = 2;
  EXPECT_FALSE(img.Check().ok());
}

TEST(RasterImage, GenericImageView) {
  RasterImagePtr img = NewRasterImage(16, 2);
  img->SetPixelBlack(1, 1);
  // ColorModel index 0 is white and 1 black, the same values GetPixel returns, so At agrees with
  // GetPixel.
  EXPECT_EQ(img->Bounds(), (Rect{0, 0, 16, 2}));
  EXPECT_EQ(img->ColorModel()[0], kWhite);
  EXPECT_EQ(img->ColorModel()[1], kBlack);
  EXPECT_EQ(kWhite.Y, 0xFFFF);
  EXPECT_EQ(img->At(1, 1), kBlack);
  EXPECT_EQ(img->At(0, 1), kWhite);
  RasterImage odd;
  odd.Width = -8;
  odd.Height = 3;
  // A negative width still gives an ordered rectangle, here from -8 to 0.
  EXPECT_EQ(odd.Bounds(), (Rect{-8, 0, 0, 3}));
}

TEST(RasterImage, StringForm) {
  RasterImage img;
  img.Width = 576;
  img.Height = 100;
  img.Align = "center";
  img.Content.resize(7200);
  EXPECT_EQ(img.String(), "RasterImage(Width: 576, Height: 100, Align: center, Content Length: 7200)");
  EXPECT_EQ(String(nullptr), "RasterImage(nil)");
}

TEST(RasterImage, SelectRowsOrdersAndWrapsRows) {
  RasterImagePtr img = NewRasterImage(16, 20);
  // Reversed bounds are swapped, so (10, 5) and (5, 10) both select rows 5..9 across the full
  // width.
  auto a = img->SelectRows(10, 5);
  auto b = img->SelectRows(5, 10);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Area, (Rect{0, 5, 16, 10}));
  EXPECT_EQ(a->Area, b->Area);
  // -5 becomes 20 - 5 = 15, giving rows 0..14.
  auto c = img->SelectRows(-5, 0);  // -5 is row 15
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Area, (Rect{0, 0, 16, 15}));
  // Equal row bounds or a zero-width area select nothing.
  EXPECT_FALSE(img->SelectRows(3, 3));
  EXPECT_FALSE(img->Select(Rect{4, 0, 4, 10}));
}

TEST(RasterImage, SelectAllOfEmptyImageIsNone) {
  RasterImagePtr img = NewRasterImage(16, 0);
  EXPECT_FALSE(img->SelectAll());
  EXPECT_EQ(RasterSubImage{}.Copy(), nullptr);
  // Copy gives nullptr both for a sub-image with no Original and for an area with no columns.
  EXPECT_EQ((RasterSubImage{img.get(), Rect{0, 0, 0, 5}}.Copy()), nullptr);
}

TEST(RasterSubImage, CopyPadsWidthWithWhite) {
  RasterImagePtr img = FromRows({
      "################",
      "#..............#",
  });
  img->Align = "left";
  // The area covers columns 1..13, 13 pixels wide; the copy rounds that to 16 with three white
  // columns, and its Align is "center" although the source's is "left".
  RasterImagePtr copy = img->Select(Rect{1, 0, 14, 2})->Copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Width, 16);
  EXPECT_EQ(copy->Height, 2);
  EXPECT_EQ(copy->Align, "center");
  EXPECT_EQ(ToRows(*copy), (std::vector<std::string>{"#############...", "................"}));
  copy->SetPixelBlack(0, 1);  // independent of the source
  EXPECT_EQ(img->GetPixel(1, 1), 0);
}

// Pixels right and below the image read white; negative coordinates are
// read once from the far edge, as GetPixel does.
TEST(RasterSubImage, CopyOfAreaBeyondTheImage) {
  RasterImagePtr img = FromRows({"#......#", "..####.."});
  // The area is 24 by 6. Column -12 wraps to -4, still outside, so it is white; column -8 wraps to
  // 0. Each image row therefore appears twice side by side, framed by white, and rows -3 and 2 are
  // all white.
  RasterImagePtr copy = img->Select(Rect{-12, -3, 12, 3})->Copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ToRows(*copy), (std::vector<std::string>{
                               "........................",
                               "....#......##......#....",
                               "......####....####......",
                               "....#......##......#....",
                               "......####....####......",
                               "........................",
                           }));
}

TEST(RasterSubImage, CopyOfHugeClaimedAreaIsRefused) {
  RasterImagePtr img = NewRasterImage(8, 1);
  // 576 columns by 2^40 rows, or a width spanning the whole int64 range, is refused with nullptr
  // instead of being allocated or overflowing.
  EXPECT_EQ((RasterSubImage{img.get(), Rect{0, 0, 576, int64_t{1} << 40}}.Copy()), nullptr);
  EXPECT_EQ((RasterSubImage{img.get(), Rect{INT64_MIN, 0, INT64_MAX, 1}}.Copy()), nullptr);
}

// Reference copy, pixel by pixel, as the operation is defined.
RasterImagePtr referenceCopy(const RasterSubImage& sub) {
  // Each pixel goes through GetPixel, so wrapping and white beyond the edges follow GetPixel
  // exactly.
  RasterImagePtr out = NewRasterImage(sub.Width(), sub.Height());
  for (int64_t y = sub.Area.MinY; y < sub.Area.MaxY; ++y) {
    for (int64_t x = sub.Area.MinX; x < sub.Area.MaxX; ++x) {
      out->SetPixel(x - sub.Area.MinX, y - sub.Area.MinY, sub.Original->GetPixel(x, y));
    }
  }
  return out;
}

TEST(RasterSubImage, CopyAgreesWithPixelReferenceOnRandomAreas) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 300; ++iter) {
    // Widths stay multiples of 8, so the source itself is consistent; corners range from -2w to w
    // + 10, giving areas that wrap, run past the edges or come reversed.
    int64_t w = 8 * std::uniform_int_distribution<int64_t>(1, 12)(rng);
    int64_t h = std::uniform_int_distribution<int64_t>(1, 12)(rng);
    RasterImagePtr img = RandomImage(rng, w, h, 0.5);
    std::uniform_int_distribution<int64_t> xs(-10, w + 10), ys(-3, h + 3);
    std::uniform_int_distribution<int64_t> xs0(-2 * w, w + 10), ys0(-2 * h, h + 3);
    Rect area{xs0(rng), ys0(rng), xs(rng), ys(rng)};
    auto sub = img->Select(area);
    // Areas that Select refuses are skipped.
    if (!sub) continue;
    SCOPED_TRACE(::testing::Message() << "iter " << iter << " w=" << w << " area " << area.MinX
                                      << "," << area.MinY << "-" << area.MaxX << "," << area.MaxY);
    RasterImagePtr got = sub->Copy();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Content, referenceCopy(*sub)->Content);
  }
}

}  // namespace
}  // namespace varnel::raster
