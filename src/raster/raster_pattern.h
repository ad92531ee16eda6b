// Repeated-pattern removal: a block of rows near the top that recurs
// further down is kept once; every later occurrence is cut out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "raster/raster_image.h"

namespace varnel::raster {

// A non-blank row of the image. `content` is a view into the image.
struct repeatedPatternRow {
  int64_t y = 0;
  int64_t blackPixels = 0;
  std::span<const uint8_t> content;
};

// An inclusive range of rows to remove.
struct repeatedPatternRegion {
  int64_t start = 0, end = 0;
  friend bool operator==(const repeatedPatternRegion&, const repeatedPatternRegion&) = default;
};

// Rows with more than 5 black pixels, top to bottom.
std::vector<repeatedPatternRow> repeatedPatternEffectiveRows(const RasterImage& img);
// Differing pixels of two rows, counted until it exceeds 8; 9 when the first
// row is empty or the lengths differ.
int64_t repeatedPatternRowDiff(std::span<const uint8_t> a, std::span<const uint8_t> b);
// The later occurrences of the top block, merged, in ascending order.
std::vector<repeatedPatternRegion> findRepeatedPatternRegions(const RasterImage& img);
// A copy of `img` without the rows of `regions`; `img` itself when there is
// nothing to remove or the regions would remove every row.
RasterImagePtr removeRowsByRegions(const RasterImagePtr& img,
                                   const std::vector<repeatedPatternRegion>& regions);

// `img` without the later occurrences of its repeated top block, or `img`
// itself when there are none (or it holds nothing).
RasterImagePtr RemoveRepeatedPatterns(const RasterImagePtr& img);

}  // namespace varnel::raster
