// Page cutting: a tall image is split at cut lines, horizontal black bars
// three rows thick with white space above and below.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "raster/raster_image.h"

namespace varnel::raster {

// An inclusive range of rows removed between two pages.
struct cutRegion {
  int64_t start = 0, end = 0;
  friend bool operator==(const cutRegion&, const cutRegion&) = default;
};

struct rowSpan {
  int64_t first = -1, last = -1, blackCount = 0;
};

struct contentBounds {
  int64_t left = 0, right = 0;
  bool found = false;
};

// Pages shorter than this above a cut line do not end at it.
constexpr int64_t kMinPageRows = 48;
// A page with at most this many black pixels is blank.
constexpr int64_t kBlankPagePixels = 5;

// The leftmost and rightmost black pixel of a row and its black count.
rowSpan rowBlackSpan(std::span<const uint8_t> line);
// Share of black pixels of `line` between the bounds (inclusive).
double rowBlackRatioInBounds(std::span<const uint8_t> line, int64_t leftBound, int64_t rightBound);
// The horizontal extent of the printed content, from the 10th and 90th
// percentile of the edges of rows that hold at least 6 % of the width.
contentBounds estimateContentBounds(const RasterImage* img);
// Cut lines between the bounds, in ascending order.
std::vector<cutRegion> findCutRegions(const RasterImage& img, int64_t leftBound, int64_t rightBound);
// At most kBlankPagePixels black pixels (or nothing to print at all).
bool isBlankPageByBlackPixels(const RasterImage* img);

// The pages of `img` between its cut lines, blank pages left out. With no
// cut line the list holds `img` itself (or nothing when it is blank); an
// image with nothing in it gives an empty list.
std::vector<RasterImagePtr> CutPages(const RasterImagePtr& img);

}  // namespace varnel::raster
