// Page cutting. Every row test works on whole words with popcount and the
// bar test stops at its first failing row, so a pass over a receipt costs
// about one read of its rows.
#include "raster/raster_cutline.h"

#include <algorithm>
#include <bit>

#include "raster/bits.h"

namespace varnel::raster {

namespace {

constexpr double kBarRatio = 0.9;
constexpr double kMarginRatio = 0.05;
constexpr double kMinRowShare = 0.06;
constexpr int64_t kMinBoundRows = 8;
constexpr int64_t kBoundSlack = 3;

int64_t percentileIndex(int64_t n, int64_t pct) { return (n - 1) * pct / 100; }

}  // namespace

rowSpan rowBlackSpan(std::span<const uint8_t> line) {
  rowSpan out;
  size_t n = line.size();
  size_t i = 0;
  while (i < n && line[i] == 0) ++i;
  if (i == n) return out;
  size_t j = n - 1;
  while (line[j] == 0) --j;
  out.first = static_cast<int64_t>(i) * 8 + std::countl_zero(line[i]);
  out.last = static_cast<int64_t>(j) * 8 + 7 - std::countr_zero(line[j]);
  out.blackCount = bits::PopCount(line.subspan(i, j - i + 1));
  return out;
}

double rowBlackRatioInBounds(std::span<const uint8_t> line, int64_t leftBound,
                             int64_t rightBound) {
  int64_t totalPixels = static_cast<int64_t>(line.size()) * 8;
  if (totalPixels == 0) return 0;
  if (rightBound >= totalPixels) rightBound = totalPixels - 1;
  if (leftBound > rightBound) return 0;
  // A negative left bound counts the missing columns as white.
  int64_t black = bits::PopCountRange(line, std::max<int64_t>(leftBound, 0), rightBound);
  return static_cast<double>(black) / static_cast<double>(rightBound - leftBound + 1);
}

contentBounds estimateContentBounds(const RasterImage* img) {
  if (img == nullptr || img->Width <= 0 || img->Height <= 0) return {};
  int64_t minBlackPerRow = std::max<int64_t>(static_cast<int64_t>(img->Width * kMinRowShare), 1);
  std::vector<int64_t> lefts, rights;
  for (int64_t y = 0, rows = img->DataRows(); y < rows; ++y) {
    rowSpan s = rowBlackSpan(img->GetRow(y));
    if (s.first < 0 || s.first > s.last || s.blackCount < minBlackPerRow) continue;
    lefts.push_back(s.first);
    rights.push_back(s.last);
  }
  contentBounds notFound{0, img->Width - 1, false};
  if (static_cast<int64_t>(lefts.size()) < kMinBoundRows) return notFound;
  const int64_t n = static_cast<int64_t>(lefts.size());
  auto at = [](std::vector<int64_t>& v, int64_t k) {
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
  };
  int64_t left = std::max<int64_t>(at(lefts, percentileIndex(n, 10)) - kBoundSlack, 0);
  int64_t right = std::min(at(rights, percentileIndex(n, 90)) + kBoundSlack, img->Width - 1);
  if (right > left) return {left, right, true};
  return notFound;
}

std::vector<cutRegion> findCutRegions(const RasterImage& img, int64_t leftBound,
                                      int64_t rightBound) {
  std::vector<cutRegion> regions;
  auto ratio = [&](int64_t y) { return rowBlackRatioInBounds(img.GetRow(y), leftBound, rightBound); };
  // Rows past the data read empty, so only rows the data holds can start a
  // bar; the loop never runs past them whatever Height claims.
  const int64_t limit = std::min(img.Height, img.DataRows() + 6);
  for (int64_t i = 3; i + 6 <= limit;) {
    if (ratio(i) < kBarRatio || ratio(i + 1) < kBarRatio || ratio(i + 2) < kBarRatio) {
      ++i;
      continue;
    }
    double margins = ratio(i - 1) + ratio(i - 2) + ratio(i - 3) + ratio(i + 3) + ratio(i + 4) +
                     ratio(i + 5);
    if (margins / 6 > kMarginRatio) {
      ++i;
      continue;
    }
    regions.push_back({i - 3, i + 5});
    i += 6;
  }
  return regions;
}

bool isBlankPageByBlackPixels(const RasterImage* img) {
  if (img == nullptr || img->Width <= 0 || img->Height <= 0 || img->Content.empty()) return true;
  int64_t total = 0;
  for (int64_t y = 0, rows = img->DataRows(); y < rows; ++y) {
    total += bits::PopCount(img->GetRow(y));
    if (total > kBlankPagePixels) return false;
  }
  return true;
}

std::vector<RasterImagePtr> CutPages(const RasterImagePtr& img) {
  if (!img || img->Width <= 0 || img->Height <= 0 || img->Content.empty()) return {};
  contentBounds bounds = estimateContentBounds(img.get());
  if (!bounds.found) bounds = {0, img->Width - 1, false};
  std::vector<cutRegion> regions = findCutRegions(*img, bounds.left, bounds.right);
  if (regions.empty()) {
    if (isBlankPageByBlackPixels(img.get())) return {};
    return {img};
  }
  std::vector<RasterImagePtr> pages;
  auto addPage = [&](int64_t from, int64_t to) {
    std::optional<RasterSubImage> sub = img->SelectRows(from, to);
    RasterImagePtr page = sub ? sub->Copy() : nullptr;
    if (page && !isBlankPageByBlackPixels(page.get())) pages.push_back(std::move(page));
  };
  int64_t lastSplit = 0;
  for (const cutRegion& r : regions) {
    if (r.start - lastSplit < kMinPageRows) continue;
    addPage(lastSplit, r.start);
    lastSplit = r.end + 1;
  }
  // The last page: rows beyond the data would only be white, so the copy
  // stops where the data ends.
  if (lastSplit < img->Height) addPage(lastSplit, std::min(img->Height, img->DataRows()));
  return pages;
}

}  // namespace varnel::raster
