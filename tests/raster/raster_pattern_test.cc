/*
 * Tests removal of repeated row patterns. findRepeatedPatternRegions looks for later runs of at
 * least 10 inked rows that match a block anchored near the top of the image, allowing each row a
 * few differing pixels and the spacing a small drift; it reports inclusive row ranges, merged
 * where they touch. RemoveRepeatedPatterns and removeRowsByRegions then drop those rows, handing
 * back the input pointer itself when nothing changes. A reference search using pixel reads and
 * CRC-32 row hashes is compared with the real one on random images built to give many
 * near-matches.
 */
#include "raster/raster_pattern.h"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "raster/raster_fixture.h"

namespace varnel::raster {
namespace {

// A 576-wide image of `height` rows, every row random ink (no two rows
// alike), so that only rows copied on purpose repeat.
RasterImagePtr noise(int64_t height, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  return testing::RandomImage(rng, 576, height, 0.2);
}

void copyRow(RasterImage& img, int64_t from, int64_t to) {
  std::span<const uint8_t> src = img.GetRow(from);
  // The source row is copied out whole before the destination row is written.
  std::vector<uint8_t> tmp(src.begin(), src.end());
  std::ranges::copy(tmp, img.GetRow(to).begin());
}

void clearRow(RasterImage& img, int64_t y) {
  std::span<uint8_t> row = img.GetRow(y);
  std::fill(row.begin(), row.end(), 0);
}

TEST(RasterPattern, RemovesALaterOccurrenceOfTheTopBlock) {
  RasterImagePtr img = noise(400);
  // Block rows 10..21 are copied to 300..311, reported with an inclusive end; removing them leaves
  // 400 - 12 = 388 rows.
  for (int64_t i = 0; i < 12; ++i) copyRow(*img, 10 + i, 300 + i);
  EXPECT_EQ(findRepeatedPatternRegions(*img),
            (std::vector<repeatedPatternRegion>{{300, 311}}));
  RasterImagePtr out = RemoveRepeatedPatterns(img);
  // A changed result is a new image, while an unchanged one comes back as the same pointer, as
  // checked below.
  ASSERT_NE(out, img);
  EXPECT_EQ(out->Height, 388);
  EXPECT_EQ(out->Width, 576);
  for (int64_t y = 0; y < 388; ++y) {
    int64_t src = y < 300 ? y : y + 12;
    ASSERT_TRUE(std::ranges::equal(out->GetRow(y), img->GetRow(src))) << y;
  }
}

TEST(RasterPattern, NineRepeatedRowsAreNoPattern) {
  RasterImagePtr img = noise(400);
  // Nine matching rows fall short of the 10-row minimum span.
  for (int64_t i = 0; i < 9; ++i) copyRow(*img, 10 + i, 300 + i);
  EXPECT_EQ(RemoveRepeatedPatterns(img), img);
}

TEST(RasterPattern, SmallImagesComeBackUnchanged) {
  // Fewer than 20 rows is too few; in the sparse image only rows with more than 5 black pixels
  // count, and 19 such rows are too few as well.
  RasterImagePtr img = noise(19);
  EXPECT_EQ(RemoveRepeatedPatterns(img), img);
  // 40 rows, but only 19 hold more than 5 black pixels.
  RasterImagePtr sparse = noise(40);
  for (int64_t y = 19; y < 40; ++y) clearRow(*sparse, y);
  EXPECT_EQ(RemoveRepeatedPatterns(sparse), sparse);
  EXPECT_EQ(RemoveRepeatedPatterns(nullptr), nullptr);
  RasterImagePtr empty = std::make_shared<RasterImage>();
  EXPECT_EQ(RemoveRepeatedPatterns(empty), empty);
}

// Rows of the occurrence may differ by up to 8 pixels; a 9-pixel row ends
// the match there.
TEST(RasterPattern, RowsMatchWithinEightPixels) {
  struct Case { const char* name; int flips; int64_t atRow; bool removed; };
  const Case cases[] = {
      {"8 pixels off in every row", 8, -1, true},
      // Every 10-row window of the block holds the 10th row.
      {"9 pixels off in the 10th row", 9, 9, false},
      {"9 pixels off in the 11th row", 9, 10, true},  // span 10 still found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterImagePtr img = noise(400);
    for (int64_t i = 0; i < 12; ++i) {
      copyRow(*img, 10 + i, 300 + i);
      if (c.atRow >= 0 && i != c.atRow) continue;
      // Flip white pixels black: the count rises by `flips`.
      int flipped = 0;
      // The first white pixels of the row are flipped, each raising both the black count and the
      // pixel difference by one.
      for (int64_t x = 0; flipped < c.flips; ++x) {
        if (img->GetPixel(x, 300 + i) == 0) {
          img->SetPixelBlack(x, 300 + i);
          ++flipped;
        }
      }
    }
    std::vector<repeatedPatternRegion> regions = findRepeatedPatternRegions(*img);
    if (!c.removed) {
      EXPECT_TRUE(regions.empty());
    } else if (c.atRow == 10) {
      EXPECT_EQ(regions, (std::vector<repeatedPatternRegion>{{300, 309}}));
    } else {
      EXPECT_EQ(regions, (std::vector<repeatedPatternRegion>{{300, 311}}));
    }
  }
}

// Spacing: blank rows inside the occurrence may shift its rows by up to 3.
TEST(RasterPattern, SpacingMayDriftByThreeRows) {
  for (int64_t extra : {3, 4}) {
    SCOPED_TRACE(extra);
    RasterImagePtr img = noise(400);
    // The block is rows 10..21; the occurrence puts `extra` blank rows
    // between its 5th and 6th rows.
    for (int64_t y = 295; y < 330; ++y) clearRow(*img, y);
    for (int64_t i = 0; i < 12; ++i) copyRow(*img, 10 + i, 300 + i + (i >= 5 ? extra : 0));
    std::vector<repeatedPatternRegion> regions = findRepeatedPatternRegions(*img);
    if (extra == 3) {
      // With 3 blank rows the last copied row lands at 300 + 11 + 3 = 314, and the blank rows
      // within the range go too: 15 rows removed.
      EXPECT_EQ(regions, (std::vector<repeatedPatternRegion>{{300, 314}}));
      EXPECT_EQ(RemoveRepeatedPatterns(img)->Height, 400 - 15);
    } else {
      EXPECT_TRUE(regions.empty());
    }
  }
}

TEST(RasterPattern, OnlyTheTopRowsServeAsPattern) {
  // Block below row 100 of a tall image repeating further down: kept.
  RasterImagePtr img = noise(400);
  for (int64_t i = 0; i < 12; ++i) copyRow(*img, 120 + i, 300 + i);
  // Anchors come only from rows above min(Height / 2, 100), here row 100, so a block at 120 never
  // serves as a pattern.
  EXPECT_TRUE(findRepeatedPatternRegions(*img).empty());
  // A top-block copy that starts above row 100 is never removed.
  RasterImagePtr early = noise(400);
  for (int64_t i = 0; i < 12; ++i) copyRow(*early, 10 + i, 95 + i);
  // Candidates must start at or below that limit, so the copy at 95..106 gives at most rows
  // 100..106, 7 rows, too few.
  EXPECT_TRUE(findRepeatedPatternRegions(*early).empty());
}

TEST(RasterPattern, TouchingOccurrencesMergeIntoOneRange) {
  RasterImagePtr img = noise(400);
  for (int64_t i = 0; i < 12; ++i) {
    copyRow(*img, 10 + i, 200 + i);
    copyRow(*img, 10 + i, 212 + i);
  }
  // The second run begins at 212, right after 211, so start <= end + 1 merges them into one 24-row
  // range.
  EXPECT_EQ(findRepeatedPatternRegions(*img), (std::vector<repeatedPatternRegion>{{200, 223}}));
  EXPECT_EQ(RemoveRepeatedPatterns(img)->Height, 376);
}

TEST(RasterPattern, RegionsCoveringEveryRowChangeNothing) {
  RasterImagePtr img = noise(30);
  // Ranges covering every row, even past the end, would remove everything, so the input comes back
  // unchanged, as it does for no ranges.
  EXPECT_EQ(removeRowsByRegions(img, {{0, 29}}), img);
  EXPECT_EQ(removeRowsByRegions(img, {{0, 9}, {10, 40}}), img);
  EXPECT_EQ(removeRowsByRegions(img, {}), img);
  // Rows 0..9 and 20..24 go, 15 rows in all, leaving 15.
  RasterImagePtr out = removeRowsByRegions(img, {{0, 9}, {20, 24}});
  EXPECT_EQ(out->Height, 15);
  img->Align = "left";
  EXPECT_EQ(removeRowsByRegions(img, {{0, 0}})->Align, "left");
}

TEST(RasterPattern, RowDiffStopsAfterEight) {
  // The result counts differing bits but may stop once past 8, so any value above 8 only means too
  // different; empty rows or rows of unequal length give 9.
  std::vector<uint8_t> a(72, 0), b(72, 0);
  EXPECT_EQ(repeatedPatternRowDiff(a, b), 0);
  b[0] = 0xFF;
  EXPECT_EQ(repeatedPatternRowDiff(a, b), 8);
  b[71] = 0x01;
  EXPECT_EQ(repeatedPatternRowDiff(a, b), 9);
  b[40] = 0xFF;
  EXPECT_GT(repeatedPatternRowDiff(a, b), 8);
  EXPECT_EQ(repeatedPatternRowDiff({}, {}), 9);
  EXPECT_EQ(repeatedPatternRowDiff(a, std::span<const uint8_t>(a).first(71)), 9);
}

// Region search as defined, with pixel reads and a CRC-32 of every row:
// the reference for the word-based tests and the candidate skipping.
std::vector<repeatedPatternRegion> referenceRegions(const RasterImage& img) {
  struct Row { int64_t y, black; uint32_t hash; };
  if (img.Height < 20) return {};
  std::vector<Row> rows;
  for (int64_t y = 0; y < img.DataRows(); ++y) {
    int64_t black = 0;
    for (int64_t x = 0; x < img.Width; ++x) black += img.GetPixel(x, y);
    // Rows with 5 or fewer black pixels are left out, and all indices below refer to this filtered
    // list, not to image rows.
    if (black <= 5) continue;
    std::span<const uint8_t> c = img.GetRow(y);
    rows.push_back({y, black, static_cast<uint32_t>(crc32(0, c.data(), c.size()))});
  }
  const int64_t n = static_cast<int64_t>(rows.size());
  if (n < 20) return {};
  auto similar = [&](int64_t a, int64_t b) {
    // Rows are compared by black count first, then by equal hashes, and only then pixel by pixel.
    if (std::abs(rows[a].black - rows[b].black) > 8) return false;
    if (rows[a].hash == rows[b].hash) return true;
    int64_t diff = 0;
    for (int64_t x = 0; x < img.Width; ++x) {
      diff += img.GetPixel(x, rows[a].y) != img.GetPixel(x, rows[b].y);
    }
    return diff <= 8;
  };
  auto lowerBound = [&](int64_t y) {
    int64_t i = 0;
    while (i < n && rows[i].y < y) ++i;
    return i;
  };
  // 400 rows give a limit of 100; 150 rows give 75.
  const int64_t limitY = std::min<int64_t>(img.Height / 2, 100);
  const int64_t anchorLimit = lowerBound(limitY);
  std::vector<bool> occupied(n, false);
  std::vector<repeatedPatternRegion> found;
  for (int64_t anchor = 0; anchor < anchorLimit; ++anchor) {
    if (occupied[anchor]) continue;
    // Candidates begin at the first inked row at or below both the limit and 10 rows under the
    // anchor, and never among the anchor rows.
    int64_t start = std::max(lowerBound(std::max(limitY, rows[anchor].y + 10)), anchorLimit);
    // Later anchors only start candidates further down, so once 10 rows no longer fit, none can.
    if (start + 10 > n) break;
    int64_t baseEnd = anchor;
    bool group = false;
    for (int64_t c = start; c <= n - 10;) {
      int64_t span = 0;
      while (!occupied[c] && anchor + span < n && c + span < n && similar(anchor + span, c + span) &&
             std::abs((rows[anchor + span].y - rows[anchor].y) - (rows[c + span].y - rows[c].y)) <= 3) {
        ++span;
      }
      if (span < 10) {
        ++c;
        continue;
      }
      found.push_back({rows[c].y, rows[c + span - 1].y});
      // Matched rows are marked, so no later run or anchor reuses them.
      for (int64_t i = c; i < c + span; ++i) occupied[i] = true;
      baseEnd = std::max(baseEnd, anchor + span - 1);
      group = true;
      c += span;
    }
    if (group) {
      // Block rows that matched are marked too, so they are not tried again as anchors.
      for (int64_t i = anchor; i <= std::min(baseEnd, n - 1); ++i) occupied[i] = true;
    }
  }
  // Regions are sorted by start, then merged where they overlap or touch.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<repeatedPatternRegion> merged;
  for (const repeatedPatternRegion& r : found) {
    if (!merged.empty() && r.start <= merged.back().end + 1) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Images built from a few row shapes with a few pixels flipped, so that
// counts are often close and rows often nearly alike, with the top block
// copied further down, perturbed and respaced.
TEST(RasterPattern, RegionsAgreeWithReferenceOnRandomImages) {
  std::mt19937_64 rng(33);
  int withRegions = 0;
  for (int iter = 0; iter < 150; ++iter) {
    int64_t w = 8 * std::uniform_int_distribution<int64_t>(1, 20)(rng);
    int64_t h = std::uniform_int_distribution<int64_t>(20, 300)(rng);
    // Rows are drawn from six random shapes, so black counts are often close and rows often nearly
    // alike.
    RasterImagePtr shapes = testing::RandomImage(rng, w, 6, 0.25);
    RasterImagePtr img = NewRasterImage(w, h);
    std::uniform_int_distribution<int64_t> col(0, w - 1);
    int maxFlips = static_cast<int>(rng() % 12);
    for (int64_t y = 0; y < h; ++y) {
      if (rng() % 6 == 0) continue;
      std::ranges::copy(shapes->GetRow(static_cast<int64_t>(rng() % 6)), img->GetRow(y).begin());
      for (int f = static_cast<int>(rng() % (maxFlips + 1)); f > 0; --f) {
        int64_t x = col(rng);
        img->SetPixel(x, y, 1 - img->GetPixel(x, y));
      }
    }
    int64_t blockLen = std::uniform_int_distribution<int64_t>(8, 40)(rng);
    // Only images taller than 120 rows get up to three copies of rows 5 onward, placed in the
    // lower half.
    for (int k = static_cast<int>(rng() % 4); k > 0 && h > 120; --k) {
      int64_t at = std::uniform_int_distribution<int64_t>(h / 2, h - blockLen - 5)(rng);
      for (int64_t i = 0, dst = at; i < blockLen && dst < h; ++i, ++dst) {
        // A blank row inserted before a copied row shifts the spacing of the rest of the copy by
        // one.
        if (rng() % 10 == 0 && dst + 1 < h) clearRow(*img, dst++);  // respaced
        copyRow(*img, 5 + i, dst);
        if (rng() % 3 == 0) {
          int64_t x = col(rng);
          img->SetPixel(x, dst, 1 - img->GetPixel(x, dst));
        }
      }
    }
    SCOPED_TRACE(::testing::Message() << "iter " << iter << " " << w << "x" << h);
    std::vector<repeatedPatternRegion> want = referenceRegions(*img);
    withRegions += !want.empty();
    ASSERT_EQ(findRepeatedPatternRegions(*img), want);
  }
  // At least 20 of the 150 images must have regions, so the comparison covers more than empty
  // results.
  EXPECT_GE(withRegions, 20);
}

}  // namespace
}  // namespace varnel::raster
