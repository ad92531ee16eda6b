/*
 * Tests FitToPaperWidth and ShrinkByColumnBlackPixels. Paper wider than the image moves the ink
 * right by a margin and widens the image by that margin; paper narrower than the image drops
 * columns with too few black pixels and places the kept columns in a byte-rounded target width. A
 * pixel-by-pixel reference of narrowing is compared with the real one on random images, and images
 * whose fields disagree with their data must keep to that data.
 */
#include "raster/raster_margin.h"

#include <random>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"
#include "raster/raster_image.h"

namespace varnel::raster {
namespace {

using testing::RandomImage;

TEST(RasterMargin, FitToPaperWidthMovesInkWithMargin) {
  struct Case { const char* name; int64_t width, paperWidth, wantWidth; };
  // The margin is half the spare width: 512 on 576 leaves 64, so the margin is 32 and the width
  // 544. 568 on 576 gives 4, under 8, so nothing changes; a zero or negative paper width changes
  // nothing either.
  const Case cases[] = {
      {"margin 32", 512, 576, 544},
      {"margin 8", 560, 576, 568},
      {"margin under 8 is dropped", 568, 576, 568},
      {"paper 4 wider", 576, 580, 576},
      {"no paper width", 512, 0, 512},
      {"negative paper width", 512, -576, 512},
      {"same width", 576, 576, 576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImagePtr img = NewRasterImage(c.width, 3);
    img->SetPixelBlack(0, 1);
    img->SetPixelBlack(c.width - 1, 2);
    img->FitToPaperWidth(c.paperWidth);
    // The left black pixel must land at x = margin, and the right one must stay at the new right
    // edge.
    int64_t margin = c.wantWidth - c.width;
    EXPECT_EQ(img->Width, c.wantWidth);
    EXPECT_EQ(img->Height, 3);
    EXPECT_EQ(static_cast<int64_t>(img->Content.size()), 3 * c.wantWidth / 8);
    EXPECT_EQ(img->GetPixel(margin, 1), 1);
    EXPECT_EQ(img->GetPixel(c.wantWidth - 1, 2), 1);
    // Row 0 held no ink and must stay white throughout, margin included.
    EXPECT_EQ(testing::ToRows(*img)[0], std::string(c.wantWidth, '.'));
  }
}

// A 640-wide image whose first `qualifying` columns (spread among columns
// with only 2 black pixels) have 3 black pixels.
RasterImagePtr narrowingFixture(int64_t qualifying) {
  RasterImagePtr img = NewRasterImage(640, 6);
  for (int64_t x = 0; x < 640; ++x) {
    // Every odd column beyond the qualifying ones, and the gaps, hold 2.
    bool qualifies = x % 640 < qualifying;
    int64_t pixels = qualifies ? 3 : 2;
    // Rows x, x + 2 and x + 4, taken mod 6, are distinct, so a column holds exactly 2 or 3 black
    // pixels.
    for (int64_t k = 0; k < pixels; ++k) img->SetPixelBlack(x, (x + k * 2) % 6);
  }
  return img;
}

TEST(RasterMargin, NarrowingKeepsInkedColumnsCentred) {
  struct Case { int64_t qualifying, wantStart, wantKept; };
  const Case cases[] = {
      {500, 38, 500}, {570, 6, 570}, {566, 8, 566}, {560, 8, 560}, {600, 0, 576}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qualifying);
    RasterImagePtr img = narrowingFixture(c.qualifying);
    RasterImagePtr before = NewRasterImage(640, 6);
    // The source pixels are kept apart because FitToPaperWidth rewrites img in place.
    before->Content = img->Content;
    img->FitToPaperWidth(576);
    ASSERT_EQ(img->Width, 576);
    EXPECT_EQ(img->Height, 6);
    for (int64_t x = 0; x < 576; ++x) {
      bool kept = x >= c.wantStart && x < c.wantStart + c.wantKept;
      for (int64_t y = 0; y < 6; ++y) {
        // The kept columns are source columns 0..wantKept-1, shifted right by wantStart.
        int want = kept ? before->GetPixel(x - c.wantStart, y) : 0;
        ASSERT_EQ(img->GetPixel(x, y), want) << x << "," << y;
      }
    }
  }
}

TEST(RasterMargin, TargetIsRoundedDownToBytes) {
  RasterImagePtr img = narrowingFixture(640);
  img->FitToPaperWidth(580);  // 584 would not narrow; 580 from 640 does
  EXPECT_EQ(img->Width, 576);
  RasterImagePtr wider = NewRasterImage(584, 2);
  wider->FitToPaperWidth(580);
  EXPECT_EQ(wider->Width, 576);
  RasterImagePtr tiny = NewRasterImage(64, 2);
  // Target 7 rounds down to 0, which leaves the image untouched.
  tiny->ShrinkByColumnBlackPixels(7, 1);  // rounds to 0: nothing changes
  EXPECT_EQ(tiny->Width, 64);
}

// Plain pixel-by-pixel narrowing, as the operation is defined.
void referenceShrink(RasterImage& img, int64_t targetWidth, int64_t minBlack) {
  if (targetWidth <= 0 || img.Height <= 0) return;
  // Clearing the low three bits rounds down to whole bytes, e.g. 580 to 576.
  int64_t target = targetWidth & ~int64_t{7};
  if (target <= 0 || img.Width <= target) return;
  RasterImagePtr out = NewRasterImage(target, img.Height);
  // Thresholds of zero or below still require one black pixel.
  int64_t threshold = std::max<int64_t>(minBlack, 1);
  std::vector<int64_t> kept;
  // Scanning stops once target columns are kept, so later qualifying columns are dropped.
  for (int64_t x = 0; x < img.Width && static_cast<int64_t>(kept.size()) < target; ++x) {
    int64_t count = 0;
    for (int64_t y = 0; y < img.Height; ++y) count += img.GetPixel(x, y);
    if (count >= threshold) kept.push_back(x);
  }
  int64_t available = target - static_cast<int64_t>(kept.size());
  int64_t startX = 0;
  // Spare width 6 gives max(3, 8) = 8, capped to 6; spare 76 gives 38.
  if (available > 0) startX = std::min(std::max<int64_t>(available / 2, 8), available);
  for (size_t i = 0; i < kept.size(); ++i) {
    for (int64_t y = 0; y < img.Height; ++y) {
      if (img.GetPixel(kept[i], y)) out->SetPixelBlack(startX + static_cast<int64_t>(i), y);
    }
  }
  // Height is left as it is; only Width and Content change.
  img.Width = target;
  img.Content = out->Content;
}

TEST(RasterMargin, NarrowingAgreesWithPixelReferenceOnRandomImages) {
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 200; ++iter) {
    int64_t w = 8 * std::uniform_int_distribution<int64_t>(2, 90)(rng);
    int64_t h = std::uniform_int_distribution<int64_t>(1, 24)(rng);
    double density = std::uniform_real_distribution<double>(0.01, 0.4)(rng);
    int64_t target = std::uniform_int_distribution<int64_t>(1, w - 1)(rng);
    // Thresholds from -1 upward exercise the clamp to at least one black pixel.
    int64_t threshold = std::uniform_int_distribution<int64_t>(-1, 12)(rng);
    SCOPED_TRACE(::testing::Message() << "iter " << iter << " " << w << "x" << h << " target "
                                      << target << " threshold " << threshold);
    RasterImagePtr img = RandomImage(rng, w, h, density);
    RasterImage want = *img;
    referenceShrink(want, target, threshold);
    img->ShrinkByColumnBlackPixels(target, threshold);
    ASSERT_EQ(img->Width, want.Width);
    ASSERT_EQ(img->Content, want.Content);
  }
}

TEST(RasterMargin, InconsistentImagesStayWithinTheirData) {
  RasterImage odd;
  odd.Width = 12;
  odd.Height = 2;
  odd.Content = {0xFF, 0xFF, 0xFF};
  odd.FitToPaperWidth(576);
  odd.FitToPaperWidth(8);
  EXPECT_EQ(odd.Width, 12);
  EXPECT_EQ(odd.Content.size(), 3u);

  RasterImage tall;  // claims a million rows, holds two
  tall.Width = 640;
  tall.Height = 1000000;
  // 160 bytes are two rows of 80 at width 640, against a million claimed rows.
  tall.Content.assign(160, 0xFF);
  tall.FitToPaperWidth(576);
  EXPECT_EQ(tall.Width, 576);
  // Only the two existing rows are rebuilt, 2 × 72 bytes at width 576.
  EXPECT_EQ(tall.Content.size(), 144u);
  tall.FitToPaperWidth(640);
  // Widening 576 on 640 paper adds a margin of 32: width 608 and 2 × 76 = 152 bytes.
  EXPECT_EQ(tall.Width, 608);
  EXPECT_EQ(tall.Content.size(), 152u);
}

}  // namespace
}  // namespace varnel::raster
