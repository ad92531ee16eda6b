#include "raster/raster_cutline.h"

#include <random>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"

namespace varnel::raster {
namespace {

using testing::FillRect;

// A 576-wide receipt of `height` rows with text-like lines between columns
// 100 and 400: every text row has ink at both ends and 60 pixels between.
RasterImagePtr receipt(int64_t height) {
  RasterImagePtr img = NewRasterImage(576, height);
  for (int64_t y = 0; y < height; ++y) {
    if (y % 12 >= 8) continue;  // line spacing
    img->SetPixelBlack(100, y);
    img->SetPixelBlack(400, y);
    for (int64_t x = 120; x < 360; x += 4) img->SetPixelBlack(x, y);
  }
  return img;
}

// Clears rows [y0, y1) and draws a bar of `thickness` rows at `bar`
// between columns 97 and 403, with `fill` of each bar row black.
void cutLine(RasterImage& img, int64_t bar, int64_t thickness, double fill = 1.0) {
  for (int64_t y = bar - 3; y < bar + thickness + 3; ++y) {
    std::span<uint8_t> row = img.GetRow(y);
    std::fill(row.begin(), row.end(), 0);
  }
  int64_t width = 403 - 97 + 1;
  int64_t black = static_cast<int64_t>(width * fill);
  FillRect(img, 97, bar, 97 + black, bar + thickness);
}

void expectRows(const RasterImage& page, const RasterImage& src, int64_t from) {
  ASSERT_EQ(page.Width, src.Width);
  for (int64_t y = 0; y < page.Height; ++y) {
    ASSERT_TRUE(std::ranges::equal(page.GetRow(y), src.GetRow(from + y))) << "row " << y;
  }
}

TEST(RasterCutline, EstimatesContentBounds) {
  RasterImagePtr img = receipt(100);
  contentBounds b = estimateContentBounds(img.get());
  EXPECT_TRUE(b.found);
  EXPECT_EQ(b.left, 97);
  EXPECT_EQ(b.right, 403);

  // Fewer than 8 rows reach 6 % of the width: the full width.
  RasterImagePtr few = receipt(7);
  b = estimateContentBounds(few.get());
  EXPECT_FALSE(b.found);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.right, 575);
  EXPECT_FALSE(estimateContentBounds(nullptr).found);
}

TEST(RasterCutline, CutsAtABarWithWhiteMargins) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 200, 3);
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->Height, 197);
  EXPECT_EQ(pages[1]->Height, 194);
  expectRows(*pages[0], *img, 0);
  expectRows(*pages[1], *img, 206);
  EXPECT_EQ(pages[0]->Align, "center");
}

TEST(RasterCutline, BarThatDoesNotQualifyIsNoCutLine) {
  struct Case { const char* name; int64_t thickness; double fill; };
  const Case cases[] = {
      {"2 rows thick", 2, 1.0}, {"4 rows thick", 4, 1.0}, {"89 % black", 3, 0.89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImagePtr img = receipt(400);
    cutLine(*img, 200, c.thickness, c.fill);
    std::vector<RasterImagePtr> pages = CutPages(img);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], img);  // the very same image
  }
}

TEST(RasterCutline, BarTooCloseToThePreviousCutIsIgnored) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 40, 3);  // region starts at 37 < 48
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0], img);  // a copy, although nothing was cut
  EXPECT_EQ(pages[0]->Height, 400);
  expectRows(*pages[0], *img, 0);

  RasterImagePtr two = receipt(400);
  cutLine(*two, 150, 3);
  cutLine(*two, 180, 3);  // 30 rows below the first: stays in page two
  pages = CutPages(two);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->Height, 147);
  EXPECT_EQ(pages[1]->Height, 400 - 156);
  expectRows(*pages[1], *two, 156);
}

TEST(RasterCutline, BlankPagesAreDropped) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 100, 3);
  cutLine(*img, 200, 3);
  // Rows 109..196 between the cuts: only 4 black pixels remain.
  for (int64_t y = 106; y < 197; ++y) {
    std::span<uint8_t> row = img->GetRow(y);
    std::fill(row.begin(), row.end(), 0);
  }
  for (int64_t i = 0; i < 4; ++i) img->SetPixelBlack(300 + i, 150);
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->Height, 97);
  EXPECT_EQ(pages[1]->Height, 194);
}

TEST(RasterCutline, ImagesWithoutBars) {
  RasterImagePtr six = NewRasterImage(576, 100);
  for (int64_t i = 0; i < 6; ++i) six->SetPixelBlack(10 * i, 50);
  std::vector<RasterImagePtr> pages = CutPages(six);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], six);

  six->SetPixel(0, 50, 0);  // five left
  EXPECT_TRUE(CutPages(six).empty());

  // Shorter than 9 rows: no region even with a bar.
  RasterImagePtr shortImg = NewRasterImage(64, 8);
  FillRect(*shortImg, 0, 3, 64, 6);
  EXPECT_TRUE(findCutRegions(*shortImg, 0, 63).empty());

  EXPECT_TRUE(CutPages(nullptr).empty());
  EXPECT_TRUE(CutPages(NewRasterImage(576, 0)).empty());
  EXPECT_TRUE(CutPages(std::make_shared<RasterImage>()).empty());
}

// The bar need only span the content, not the width.
TEST(RasterCutline, BarSpanningOnlyTheContentCuts) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 200, 3);
  EXPECT_EQ(findCutRegions(*img, 97, 403), (std::vector<cutRegion>{{197, 205}}));
  EXPECT_TRUE(findCutRegions(*img, 0, 575).empty());
}

// A claimed height far beyond the data: the scan stays within the data.
TEST(RasterCutline, ClaimedRowsBeyondTheDataAreNotScanned) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 200, 3);
  img->Height = int64_t{1} << 40;
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1]->Height, 194);
}

TEST(RasterCutline, RowHelpersAgreeWithPixelReference) {
  std::mt19937_64 rng(9);
  for (int iter = 0; iter < 500; ++iter) {
    int64_t bytes = std::uniform_int_distribution<int64_t>(1, 40)(rng);
    double density = std::uniform_real_distribution<double>(0.0, 0.3)(rng);
    RasterImagePtr img = testing::RandomImage(rng, bytes * 8, 1, iter % 5 == 0 ? 0 : density);
    std::span<const uint8_t> row = img->GetRow(0);
    int64_t first = -1, last = -1, count = 0;
    for (int64_t x = 0; x < bytes * 8; ++x) {
      if (!img->GetPixel(x, 0)) continue;
      if (first < 0) first = x;
      last = x;
      ++count;
    }
    SCOPED_TRACE(iter);
    rowSpan s = rowBlackSpan(row);
    EXPECT_EQ(s.first, first);
    EXPECT_EQ(s.last, last);
    EXPECT_EQ(s.blackCount, count);

    std::uniform_int_distribution<int64_t> bound(-10, bytes * 8 + 10);
    int64_t l = bound(rng), r = bound(rng);
    int64_t rr = std::min(r, bytes * 8 - 1);
    double want = 0;
    if (l <= rr) {
      int64_t black = 0;
      for (int64_t x = std::max<int64_t>(l, 0); x <= rr; ++x) black += img->GetPixel(x, 0);
      want = static_cast<double>(black) / static_cast<double>(rr - l + 1);
    }
    EXPECT_DOUBLE_EQ(rowBlackRatioInBounds(row, l, r), want);
  }
  EXPECT_EQ(rowBlackRatioInBounds({}, 0, 10), 0);
}

}  // namespace
}  // namespace varnel::raster
