/*
 * Checks how receipt rasters are cut into pages. estimateContentBounds finds the inked columns,
 * findCutRegions scans rows within those columns for a thick black bar framed by white rows, and
 * CutPages splits the image at qualifying bars and drops near-blank pages. Hand-built receipts pin
 * exact page heights and source offsets. A pixel-by-pixel reference in the nested namespace
 * defines the expected bounds, regions and pages, and the word-based helpers are compared against
 * it on random images.
 */
#include "raster/raster_cutline.h"

#include <algorithm>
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
    // Rows with y % 12 from 8 to 11 stay white, so ink comes in runs of 8 rows separated by 4
    // white rows.
    if (y % 12 >= 8) continue;  // line spacing
    img->SetPixelBlack(100, y);
    img->SetPixelBlack(400, y);
    // Steps of 4 from 120 give 120, 124, ..., 356. With the two end pixels each ink row has 62
    // black, well above the 34 (6 % of 576, truncated) a row needs to count toward the content
    // bounds.
    for (int64_t x = 120; x < 360; x += 4) img->SetPixelBlack(x, y);
  }
  return img;
}

// Clears rows [y0, y1) and draws a bar of `thickness` rows at `bar`
// between columns 97 and 403, with `fill` of each bar row black.
void cutLine(RasterImage& img, int64_t bar, int64_t thickness, double fill = 1.0) {
  // The three white rows above and below the bar are the margins findCutRegions requires. The
  // cleared band also wipes any receipt ink that falls in them.
  for (int64_t y = bar - 3; y < bar + thickness + 3; ++y) {
    std::span<uint8_t> row = img.GetRow(y);
    std::fill(row.begin(), row.end(), 0);
  }
  int64_t width = 403 - 97 + 1;
  // The count is truncated: at fill 0.89, 307 * 0.89 = 273.23 gives 273 black of 307 columns, a
  // ratio of about 0.889, just under the 0.9 each bar row needs.
  int64_t black = static_cast<int64_t>(width * fill);
  FillRect(img, 97, bar, 97 + black, bar + thickness);
}

// Each page row is compared byte for byte with source row from + y, so a page taken one row off
// fails at its first differing row.
void expectRows(const RasterImage& page, const RasterImage& src, int64_t from) {
  ASSERT_EQ(page.Width, src.Width);
  for (int64_t y = 0; y < page.Height; ++y) {
    ASSERT_TRUE(std::ranges::equal(page.GetRow(y), src.GetRow(from + y))) << "row " << y;
  }
}

TEST(RasterCutline, EstimatesContentBounds) {
  RasterImagePtr img = receipt(100);
  // The bounds are the 10th-percentile leftmost ink minus 3 and the 90th-percentile rightmost ink
  // plus 3: 100 - 3 = 97 and 400 + 3 = 403.
  contentBounds b = estimateContentBounds(img.get());
  EXPECT_TRUE(b.found);
  EXPECT_EQ(b.left, 97);
  EXPECT_EQ(b.right, 403);

  // Fewer than 8 rows reach 6 % of the width: the full width.
  RasterImagePtr few = receipt(7);
  // receipt(7) has 7 ink rows, because y 0..6 all have y % 12 < 8. That is one short of the 8
  // needed, so the fallback covers columns 0 to width - 1.
  b = estimateContentBounds(few.get());
  EXPECT_FALSE(b.found);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.right, 575);
  EXPECT_FALSE(estimateContentBounds(nullptr).found);
}

TEST(RasterCutline, CutsAtABarWithWhiteMargins) {
  RasterImagePtr img = receipt(400);
  // Bar rows 200..202 with white rows 197..205 give the region {197, 205}. Page one is rows 0..196
  // (197 rows); page two starts after the region at 206 and runs to 399, giving 194 rows.
  cutLine(*img, 200, 3);
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->Height, 197);
  EXPECT_EQ(pages[1]->Height, 194);
  expectRows(*pages[0], *img, 0);
  expectRows(*pages[1], *img, 206);
  // Pages produced by a cut carry the alignment "center".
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
    // Thickness 2 leaves one of the three required bar rows white. Thickness 4 puts a black row
    // inside a margin, so the six-row margin mean is at least 1/6, above 0.05. A fill of 0.89
    // stays below 0.9.
    cutLine(*img, 200, c.thickness, c.fill);
    std::vector<RasterImagePtr> pages = CutPages(img);
    ASSERT_EQ(pages.size(), 1u);
    // When no region is found, the input pointer itself comes back, not a copy.
    EXPECT_EQ(pages[0], img);  // the very same image
  }
}

TEST(RasterCutline, BarTooCloseToThePreviousCutIsIgnored) {
  RasterImagePtr img = receipt(400);
  // The region {37, 45} starts only 37 rows after the top, short of the 48 a page needs, so it is
  // skipped. Because a region was found, the single page is still a fresh image built from all 400
  // rows.
  cutLine(*img, 40, 3);  // region starts at 37 < 48
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0], img);  // a copy, although nothing was cut
  EXPECT_EQ(pages[0]->Height, 400);
  expectRows(*pages[0], *img, 0);

  RasterImagePtr two = receipt(400);
  cutLine(*two, 150, 3);
  cutLine(*two, 180, 3);  // 30 rows below the first: stays in page two
  // The first region {147, 155} gives page rows 0..146 and moves the next page start to 156. The
  // second region {177, 185} starts 21 rows later, fewer than 48, so it is skipped. Rows 156..399
  // then form page two, second bar included.
  pages = CutPages(two);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->Height, 147);
  EXPECT_EQ(pages[1]->Height, 400 - 156);
  expectRows(*pages[1], *two, 156);
}

TEST(RasterCutline, BlankPagesAreDropped) {
  RasterImagePtr img = receipt(400);
  // This gives the regions {97, 105} and {197, 205}; the 97 rows before the first become page one.
  cutLine(*img, 100, 3);
  cutLine(*img, 200, 3);
  // Rows 109..196 between the cuts: only 4 black pixels remain.
  for (int64_t y = 106; y < 197; ++y) {
    std::span<uint8_t> row = img->GetRow(y);
    std::fill(row.begin(), row.end(), 0);
  }
  // The page between the cuts (rows 106..196) now holds 4 black pixels, not more than 5, so it is
  // dropped. The last page, 206..399, has 194 rows.
  for (int64_t i = 0; i < 4; ++i) img->SetPixelBlack(300 + i, 150);
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->Height, 97);
  EXPECT_EQ(pages[1]->Height, 194);
}

TEST(RasterCutline, ImagesWithoutBars) {
  RasterImagePtr six = NewRasterImage(576, 100);
  // Six black pixels, more than the 5 a page needs, and no bar: the image itself is returned.
  for (int64_t i = 0; i < 6; ++i) six->SetPixelBlack(10 * i, 50);
  std::vector<RasterImagePtr> pages = CutPages(six);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], six);

  six->SetPixel(0, 50, 0);  // five left
  // With only five black pixels the single page is too faint, and nothing is returned.
  EXPECT_TRUE(CutPages(six).empty());

  // Shorter than 9 rows: no region even with a bar.
  RasterImagePtr shortImg = NewRasterImage(64, 8);
  FillRect(*shortImg, 0, 3, 64, 6);
  // The scan needs rows i - 3 through i + 5 with i starting at 3, so an image needs at least 9
  // rows; with 8 the loop never runs.
  EXPECT_TRUE(findCutRegions(*shortImg, 0, 63).empty());

  // Null input, zero height and a default-constructed image all give no pages rather than an
  // error.
  EXPECT_TRUE(CutPages(nullptr).empty());
  EXPECT_TRUE(CutPages(NewRasterImage(576, 0)).empty());
  EXPECT_TRUE(CutPages(std::make_shared<RasterImage>()).empty());
}

// The bar need only span the content, not the width.
TEST(RasterCutline, BarSpanningOnlyTheContentCuts) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 200, 3);
  // Within columns 97..403 the bar's 307 black columns give a ratio of 1. Over all 576 columns the
  // ratio is 307 / 576 ≈ 0.53, short of 0.9, so the whole-width scan finds nothing.
  EXPECT_EQ(findCutRegions(*img, 97, 403), (std::vector<cutRegion>{{197, 205}}));
  EXPECT_TRUE(findCutRegions(*img, 0, 575).empty());
}

// A claimed height far beyond the data: the scan stays within the data.
TEST(RasterCutline, ClaimedRowsBeyondTheDataAreNotScanned) {
  RasterImagePtr img = receipt(400);
  cutLine(*img, 200, 3);
  // Height now claims 2^40 rows while the pixel data still holds 400. The expected 194-row last
  // page shows the final page ends at the last stored row, not at the claimed height.
  img->Height = int64_t{1} << 40;
  std::vector<RasterImagePtr> pages = CutPages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1]->Height, 194);
}

TEST(RasterCutline, RowHelpersAgreeWithPixelReference) {
  // A fixed seed keeps any failing iteration reproducible; each iteration builds a one-row image
  // made of whole bytes.
  std::mt19937_64 rng(9);
  for (int iter = 0; iter < 500; ++iter) {
    int64_t bytes = std::uniform_int_distribution<int64_t>(1, 40)(rng);
    double density = std::uniform_real_distribution<double>(0.0, 0.3)(rng);
    // Every fifth image has density 0, covering an all-white row, where first and last stay -1 and
    // the count stays 0.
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

    // The bounds may fall up to 10 columns past either edge, so l can be negative, r can lie
    // beyond the row, and l > r also occurs.
    std::uniform_int_distribution<int64_t> bound(-10, bytes * 8 + 10);
    int64_t l = bound(rng), r = bound(rng);
    int64_t rr = std::min(r, bytes * 8 - 1);
    double want = 0;
    // Only r is clamped. l keeps its drawn value in the divisor, so columns left of 0 count as
    // white: with l = -4 and rr = 3, the black among columns 0..3 is divided by 8. When l > rr the
    // expected ratio is 0.
    if (l <= rr) {
      int64_t black = 0;
      for (int64_t x = std::max<int64_t>(l, 0); x <= rr; ++x) black += img->GetPixel(x, 0);
      want = static_cast<double>(black) / static_cast<double>(rr - l + 1);
    }
    EXPECT_DOUBLE_EQ(rowBlackRatioInBounds(row, l, r), want);
  }
  // An empty row gives 0 instead of dividing by zero.
  EXPECT_EQ(rowBlackRatioInBounds({}, 0, 10), 0);
}

// Page cutting as defined, pixel by pixel: the reference the word-based
// scans must agree with.
namespace reference {

// Rows outside the stored data give 0, which is what keeps a claimed height beyond the data from
// producing bars. The usable width counts every bit of the row bytes, padding bits included.
double ratio(const RasterImage& img, int64_t y, int64_t l, int64_t r) {
  if (y < 0 || y >= img.DataRows()) return 0;
  int64_t total = img.RowBytes() * 8;
  if (total == 0) return 0;
  r = std::min(r, total - 1);
  if (l > r) return 0;
  int64_t black = 0;
  for (int64_t x = std::max<int64_t>(l, 0); x <= r; ++x) black += img.GetPixel(x, y);
  return static_cast<double>(black) / static_cast<double>(r - l + 1);
}

contentBounds bounds(const RasterImage& img) {
  // The minimum is 6 % of the width, truncated, and at least 1: a width of 576 gives 34, a width
  // of 8 gives 1.
  int64_t minBlack = std::max<int64_t>(static_cast<int64_t>(img.Width * 0.06), 1);
  std::vector<int64_t> lefts, rights;
  for (int64_t y = 0; y < img.DataRows(); ++y) {
    int64_t first = -1, last = -1, count = 0;
    for (int64_t x = 0; x < img.Width; ++x) {
      if (!img.GetPixel(x, y)) continue;
      if (first < 0) first = x;
      last = x;
      ++count;
    }
    // Rows with no ink, or with less than the minimum, cast no vote on the bounds.
    if (first < 0 || count < minBlack) continue;
    lefts.push_back(first);
    rights.push_back(last);
  }
  int64_t n = static_cast<int64_t>(lefts.size());
  // With fewer than 8 voting rows the bounds fall back to the full width, marked as not found.
  if (n < 8) return {0, img.Width - 1, false};
  std::ranges::sort(lefts);
  std::ranges::sort(rights);
  // The percentile indices come from the sorted lists. With n = 8, (7 * 10) / 100 = 0 picks the
  // smallest left and (7 * 90) / 100 = 6 the second-largest right. The ±3 widening is clamped to
  // the image.
  int64_t left = std::max<int64_t>(lefts[(n - 1) * 10 / 100] - 3, 0);
  int64_t right = std::min(rights[(n - 1) * 90 / 100] + 3, img.Width - 1);
  // Equal or crossed bounds also fall back to the full width, not found.
  if (right > left) return {left, right, true};
  return {0, img.Width - 1, false};
}

std::vector<cutRegion> regions(const RasterImage& img, int64_t l, int64_t r) {
  std::vector<cutRegion> out;
  // i is the first of three bar rows. The margins need i - 3 ≥ 0 and i + 5 < Height, so the loop
  // runs while i + 6 ≤ Height.
  for (int64_t i = 3; i + 6 <= img.Height;) {
    if (ratio(img, i, l, r) < 0.9 || ratio(img, i + 1, l, r) < 0.9 ||
        ratio(img, i + 2, l, r) < 0.9) {
      ++i;
      continue;
    }
    double m = ratio(img, i - 1, l, r) + ratio(img, i - 2, l, r) + ratio(img, i - 3, l, r) +
               ratio(img, i + 3, l, r) + ratio(img, i + 4, l, r) + ratio(img, i + 5, l, r);
    // The six margin rows must average at most 0.05 black. A single fully black margin row gives
    // 1/6 ≈ 0.17 and rejects the candidate.
    if (m / 6 > 0.05) {
      ++i;
      continue;
    }
    // The region is inclusive on both ends, nine rows from the top margin through the bottom
    // margin.
    out.push_back({i - 3, i + 5});
    // The next candidate starts at i + 6, so its top margin is this region's bottom margin.
    // Neighbouring regions may share white rows but never bar rows.
    i += 6;
  }
  return out;
}

// Counts black over the claimed Width × Height; it is consulted only when no region was found.
int64_t blackPixels(const RasterImage& img) {
  int64_t n = 0;
  for (int64_t y = 0; y < img.Height; ++y) {
    for (int64_t x = 0; x < img.Width; ++x) n += img.GetPixel(x, y);
  }
  return n;
}

// Each page as rows of pixels; the input itself is marked by `same`.
std::vector<std::vector<std::string>> pages(const RasterImagePtr& img, bool& same) {
  same = false;
  contentBounds b = bounds(*img);
  std::vector<cutRegion> rs = regions(*img, b.left, b.right);
  std::vector<std::vector<std::string>> out;
  // Each row becomes a string in which black pixels read '#', so pages compare as text.
  std::vector<std::string> all = testing::ToRows(*img);
  if (rs.empty()) {
    if (blackPixels(*img) > 5) {
      out.push_back(all);
      same = true;
    }
    return out;
  }
  // add copies rows [from, to) and keeps the page only if it has more than 5 black pixels, so
  // blank stretches between cuts vanish.
  auto add = [&](int64_t from, int64_t to) {
    std::vector<std::string> page(all.begin() + from, all.begin() + to);
    int64_t black = 0;
    for (const std::string& row : page) black += std::ranges::count(row, '#');
    if (black > 5) out.push_back(std::move(page));
  };
  int64_t last = 0;
  for (const cutRegion& r : rs) {
    // A region starting fewer than 48 rows after the previous cut's end, or after the top, is
    // skipped. last stays put, so those rows, bar included, go into the next page.
    if (r.start - last < 48) continue;
    add(last, r.start);
    // The next page starts just after the region's last white row.
    last = r.end + 1;
  }
  // Rows after the final cut form the last page, subject to the same black-pixel check.
  if (last < img->Height) add(last, img->Height);
  return out;
}

}  // namespace reference

// Receipt-like random images: ink lines of random extent, with bars of two
// to four rows (some not quite black enough) in cleared bands.
TEST(RasterCutline, CutPagesAgreesWithPixelReferenceOnRandomReceipts) {
  std::mt19937_64 rng(21);
  int cutImages = 0;
  for (int iter = 0; iter < 120; ++iter) {
    // Widths are multiples of 8 from 8 to 640. Every fourth image may be as short as 1 row,
    // reaching the paths for tiny images.
    int64_t w = 8 * std::uniform_int_distribution<int64_t>(1, 80)(rng);
    int64_t h = std::uniform_int_distribution<int64_t>(iter % 4 == 0 ? 1 : 100, 400)(rng);
    RasterImagePtr img = NewRasterImage(w, h);
    std::uniform_int_distribution<int64_t> col(0, w - 1);
    double density = std::uniform_real_distribution<double>(0.0, 0.5)(rng);
    for (int64_t y = 0; y < h; ++y) {
      // About a quarter of the rows stay white.
      if (rng() % 4 == 0) continue;
      int64_t a = col(rng), b = col(rng);
      for (int64_t x = std::min(a, b); x <= std::max(a, b); ++x) {
        if (std::bernoulli_distribution(density)(rng)) img->SetPixelBlack(x, y);
      }
    }
    int bars = static_cast<int>(rng() % 5);
    for (int k = 0; k < bars && h > 12; ++k) {
      // Bar positions from 3 to h - 9 keep the bar rows and at least some margin inside the image.
      // Bars may overlap earlier ink or earlier bars.
      int64_t at = std::uniform_int_distribution<int64_t>(3, h - 9)(rng);
      // Three quarters of the bars are 3 rows thick; the rest are 2 or 4 rows, which never
      // qualify.
      int64_t thick = rng() % 4 == 0 ? 2 + 2 * static_cast<int64_t>(rng() % 2) : 3;
      // A gap of 2 leaves a margin row that may still hold ink, so the region test, not the
      // generator, decides.
      int64_t gap = std::uniform_int_distribution<int64_t>(2, 5)(rng);
      for (int64_t y = at - gap; y < std::min(h, at + thick + gap); ++y) {
        std::span<uint8_t> row = img->GetRow(y);
        std::fill(row.begin(), row.end(), 0);
      }
      int64_t x0 = std::uniform_int_distribution<int64_t>(0, w / 4)(rng);
      int64_t x1 = w - std::uniform_int_distribution<int64_t>(0, w / 4)(rng);
      // Holes clear every ninth column, which leaves a bar row near the 0.9 threshold.
      bool holes = rng() % 4 == 0;
      for (int64_t y = at; y < std::min(h, at + thick); ++y) {
        for (int64_t x = x0; x < x1; ++x) {
          if (!holes || x % 9 != 0) img->SetPixelBlack(x, y);
        }
      }
    }
    SCOPED_TRACE(::testing::Message() << "iter " << iter << " " << w << "x" << h);
    contentBounds wantBounds = reference::bounds(*img);
    contentBounds gotBounds = estimateContentBounds(img.get());
    EXPECT_EQ(gotBounds.found, wantBounds.found);
    EXPECT_EQ(gotBounds.left, wantBounds.left);
    EXPECT_EQ(gotBounds.right, wantBounds.right);
    // Three column spans are tried: the estimated bounds, a span reaching 5 past both edges
    // (negative left), and an empty span with l > r, where every ratio is 0.
    for (auto [l, r] : {std::pair{wantBounds.left, wantBounds.right}, std::pair{int64_t{-5}, w + 5},
                        std::pair{w / 3, w / 3 - 1}}) {
      EXPECT_EQ(findCutRegions(*img, l, r), reference::regions(*img, l, r)) << l << ".." << r;
    }
    bool same = false;
    std::vector<std::vector<std::string>> want = reference::pages(img, same);
    std::vector<RasterImagePtr> got = CutPages(img);
    // Counts the images the reference cuts into more than one page.
    cutImages += want.size() > 1;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(testing::ToRows(*got[i]), want[i]) << "page " << i;
      // A page must be the very input pointer exactly when the reference reports the whole image
      // unchanged.
      EXPECT_EQ(got[i] == img, same);
    }
  }
  // The generator must actually produce cut receipts for this to test much.
  EXPECT_GE(cutImages, 15);
}

}  // namespace
}  // namespace varnel::raster
