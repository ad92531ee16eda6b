/*
 * Checks the fixed test page and the drawing primitives it is built from. NewTestPageImage returns
 * a new 576 by 320 1-bit image on each call, always with the same content. The checks sample the
 * frame corners, the blank inside, and a run along row 160, and require every pixel outside the
 * box x 14..561, y 14..305 to be clear. plotDot, drawLine and drawRect are checked by counting set
 * pixels with blackPixels.
 */
#include "raster/raster_testpage.h"

#include <gtest/gtest.h>

namespace varnel::raster {
namespace {

// Sums GetPixel over every pixel, which counts the set pixels because the expectations below treat
// a set pixel as 1 and a clear one as 0.
int64_t blackPixels(const RasterImage& img) {
  int64_t n = 0;
  for (int64_t y = 0; y < img.Height; ++y) {
    for (int64_t x = 0; x < img.Width; ++x) n += img.GetPixel(x, y);
  }
  return n;
}

TEST(RasterTestPage, PageShapeAndKeyPixels) {
  RasterImagePtr page = NewTestPageImage();
  EXPECT_EQ(page->Width, 576);
  EXPECT_EQ(page->Height, 320);
  // 576 / 8 = 72 bytes per row, times 320 rows = 23040.
  EXPECT_EQ(page->Content.size(), 23040u);
  EXPECT_EQ(page->Align, "center");
  struct Px { int64_t x, y; int want; };
  const Px pixels[] = {{14, 14, 1}, {15, 15, 1},   {561, 305, 1}, {560, 304, 1},
                       {24, 24, 1}, {551, 295, 1}, {16, 16, 0},   {23, 23, 0}};
  for (const Px& p : pixels) {
    SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(page->GetPixel(p.x, p.y), p.want);
  }
  for (int64_t x = 200; x <= 376; ++x) EXPECT_EQ(page->GetPixel(x, 160), 1) << x;
}

TEST(RasterTestPage, NothingOutsideTheFrame) {
  RasterImagePtr page = NewTestPageImage();
  for (int64_t y = 0; y < 320; ++y) {
    for (int64_t x = 0; x < 576; ++x) {
      bool outside = x < 14 || x > 561 || y < 14 || y > 305;
      if (outside) {
        ASSERT_EQ(page->GetPixel(x, y), 0) << x << "," << y;
      }
    }
  }
  // Compares pointers, so each call must return a distinct object whose bytes still match.
  EXPECT_NE(NewTestPageImage(), page);  // a new page every call
  EXPECT_EQ(NewTestPageImage()->Content, page->Content);
}

TEST(RasterTestPage, Primitives) {
  struct Case { const char* name; int64_t radius; int64_t want; };
  // Counts are 1 pixel for radius 0, a 5-pixel plus for radius 1, and 13 pixels for radius 2.
  const Case cases[] = {{"radius 0", 0, 1}, {"radius 1 is a plus", 1, 5}, {"radius 2", 2, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImagePtr img = NewRasterImage(16, 16);
    plotDot(*img, 8, 8, c.radius);
    EXPECT_EQ(blackPixels(*img), c.want);
  }
  RasterImagePtr line = NewRasterImage(16, 16);
  // A zero-length line still plots its one point.
  drawLine(*line, 5, 5, 5, 5, 0);
  EXPECT_EQ(blackPixels(*line), 1);
  EXPECT_EQ(line->GetPixel(5, 5), 1);
  drawLine(*line, 0, 0, 15, 3, 0);
  EXPECT_EQ(line->GetPixel(15, 3), 1);
  EXPECT_EQ(line->GetPixel(8, 2), 1);  // 8 * 3 / 15 = 1.6 rounds to 2

  RasterImagePtr rect = NewRasterImage(16, 16);
  // With thickness 2 the rectangle covers the ring 2..9 (8 wide: 8*4-4 = 28 pixels) and the ring
  // 3..8 inside it (6 wide: 20 pixels), leaving (4,4) clear.
  drawRect(*rect, 2, 2, 9, 9, 2);
  EXPECT_EQ(blackPixels(*rect), 8 * 4 - 4 + 6 * 4 - 4);
  EXPECT_EQ(rect->GetPixel(3, 3), 1);
  EXPECT_EQ(rect->GetPixel(4, 4), 0);
  // Dots past the right and bottom edges are clipped, not written elsewhere.
  RasterImagePtr edge = NewRasterImage(8, 8);
  plotDot(*edge, 7, 7, 2);
  // At the corner (7,7) of an 8×8 image, only the 6 of the radius-2 dot's 13 pixels with x ≤ 7 and
  // y ≤ 7 remain.
  EXPECT_EQ(blackPixels(*edge), 6);
}

}  // namespace
}  // namespace varnel::raster
