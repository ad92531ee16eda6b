#include "raster/raster_pattern.h"

#include <random>

#include <gtest/gtest.h>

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
  std::vector<uint8_t> tmp(src.begin(), src.end());
  std::ranges::copy(tmp, img.GetRow(to).begin());
}

void clearRow(RasterImage& img, int64_t y) {
  std::span<uint8_t> row = img.GetRow(y);
  std::fill(row.begin(), row.end(), 0);
}

TEST(RasterPattern, RemovesALaterOccurrenceOfTheTopBlock) {
  RasterImagePtr img = noise(400);
  for (int64_t i = 0; i < 12; ++i) copyRow(*img, 10 + i, 300 + i);
  EXPECT_EQ(findRepeatedPatternRegions(*img),
            (std::vector<repeatedPatternRegion>{{300, 311}}));
  RasterImagePtr out = RemoveRepeatedPatterns(img);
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
  for (int64_t i = 0; i < 9; ++i) copyRow(*img, 10 + i, 300 + i);
  EXPECT_EQ(RemoveRepeatedPatterns(img), img);
}

TEST(RasterPattern, SmallImagesComeBackUnchanged) {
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
  EXPECT_TRUE(findRepeatedPatternRegions(*img).empty());
  // A top-block copy that starts above row 100 is never removed.
  RasterImagePtr early = noise(400);
  for (int64_t i = 0; i < 12; ++i) copyRow(*early, 10 + i, 95 + i);
  EXPECT_TRUE(findRepeatedPatternRegions(*early).empty());
}

TEST(RasterPattern, TouchingOccurrencesMergeIntoOneRange) {
  RasterImagePtr img = noise(400);
  for (int64_t i = 0; i < 12; ++i) {
    copyRow(*img, 10 + i, 200 + i);
    copyRow(*img, 10 + i, 212 + i);
  }
  EXPECT_EQ(findRepeatedPatternRegions(*img), (std::vector<repeatedPatternRegion>{{200, 223}}));
  EXPECT_EQ(RemoveRepeatedPatterns(img)->Height, 376);
}

TEST(RasterPattern, RegionsCoveringEveryRowChangeNothing) {
  RasterImagePtr img = noise(30);
  EXPECT_EQ(removeRowsByRegions(img, {{0, 29}}), img);
  EXPECT_EQ(removeRowsByRegions(img, {{0, 9}, {10, 40}}), img);
  EXPECT_EQ(removeRowsByRegions(img, {}), img);
  RasterImagePtr out = removeRowsByRegions(img, {{0, 9}, {20, 24}});
  EXPECT_EQ(out->Height, 15);
  img->Align = "left";
  EXPECT_EQ(removeRowsByRegions(img, {{0, 0}})->Align, "left");
}

TEST(RasterPattern, RowDiffStopsAfterEight) {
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

}  // namespace
}  // namespace varnel::raster
