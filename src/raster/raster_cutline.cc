// Page cutting. One pass over the rows, on whole words, gives each row's
// ink span and count; the content bounds, the bar test and the blank test
// then work from those figures, and only rows whose count could make a bar
// are read again between the bounds.
#include "raster/raster_cutline.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "raster/bits.h"

namespace varnel::raster {

namespace {

constexpr double kBarRatio = 0.9;
constexpr double kMarginRatio = 0.05;
constexpr double kMinRowShare = 0.06;
constexpr int64_t kMinBoundRows = 8;
constexpr int64_t kBoundSlack = 3;

int64_t percentileIndex(int64_t n, int64_t pct) { return (n - 1) * pct / 100; }

// Span of `n` row bytes at `p`. The count runs over whole words without a
// branch; the first and last pixels come from the outermost non-zero
// words, read big-endian so that a word's first set bit is its leftmost
// pixel. Most words of a receipt row hold ink, so branching on each word,
// as a single pass would, costs more than the two short end searches.
inline rowSpan spanOf(const uint8_t* p, size_t n) {
  rowSpan out;
  const size_t words = n / 8;
  const size_t tail = n % 8;
  int64_t count = 0;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    count += std::popcount(w);
  }
  const uint64_t last = tail != 0 ? bits::LoadBE64Tail(p + words * 8, tail) : 0;
  count += std::popcount(last);
  if (count == 0) return out;
  out.blackCount = count;
  // The word at index `words` is the tail, when there is one.
  auto word = [&](size_t i) { return i < words ? bits::LoadBE64(p + i * 8) : last; };
  size_t lo = 0;
  while (word(lo) == 0) ++lo;
  size_t hi = tail != 0 ? words : words - 1;
  while (word(hi) == 0) --hi;
  out.first = static_cast<int64_t>(lo) * 64 + std::countl_zero(word(lo));
  out.last = static_cast<int64_t>(hi) * 64 + 63 - std::countr_zero(word(hi));
  return out;
}

// The span of every row the data holds, in one pass.
VARNEL_RASTER_SCAN
void scanRowSpans(const uint8_t* content, int64_t rows, int64_t rowBytes, rowSpan* out) {
  for (int64_t y = 0; y < rows; ++y) out[y] = spanOf(content + y * rowBytes, rowBytes);
}

std::vector<rowSpan> rowSpans(const RasterImage& img) {
  std::vector<rowSpan> spans(img.DataRows());
  scanRowSpans(img.Content.data(), static_cast<int64_t>(spans.size()), img.RowBytes(),
               spans.data());
  return spans;
}

contentBounds boundsFromSpans(const std::vector<rowSpan>& spans, int64_t width) {
  int64_t minBlackPerRow = std::max<int64_t>(static_cast<int64_t>(width * kMinRowShare), 1);
  std::vector<int64_t> lefts, rights;
  lefts.reserve(spans.size());
  rights.reserve(spans.size());
  for (const rowSpan& s : spans) {
    if (s.first < 0 || s.first > s.last || s.blackCount < minBlackPerRow) continue;
    lefts.push_back(s.first);
    rights.push_back(s.last);
  }
  contentBounds notFound{0, width - 1, false};
  if (static_cast<int64_t>(lefts.size()) < kMinBoundRows) return notFound;
  const int64_t n = static_cast<int64_t>(lefts.size());
  auto at = [](std::vector<int64_t>& v, int64_t k) {
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
  };
  int64_t left = std::max<int64_t>(at(lefts, percentileIndex(n, 10)) - kBoundSlack, 0);
  int64_t right = std::min(at(rights, percentileIndex(n, 90)) + kBoundSlack, width - 1);
  if (right > left) return {left, right, true};
  return notFound;
}

// Cut lines from the rows' black counts: a row with no ink has the ratio 0
// and a row whose whole count cannot reach the bar ratio fails the bar
// test, so the exact ratio between the bounds is only taken for the few
// rows that could pass. Both shortcuts give the ratio's own answer, since
// the count between the bounds is at most the row's count.
std::vector<cutRegion> cutRegionsFromSpans(const RasterImage& img,
                                           const std::vector<rowSpan>& spans, int64_t leftBound,
                                           int64_t rightBound) {
  std::vector<cutRegion> regions;
  const int64_t dataRows = static_cast<int64_t>(spans.size());
  const int64_t totalPixels = img.RowBytes() * 8;
  const int64_t right = std::min(rightBound, totalPixels - 1);
  if (totalPixels == 0 || leftBound > right) return regions;  // every ratio is 0
  const double span = static_cast<double>(right - leftBound + 1);
  auto ratio = [&](int64_t y) -> double {
    if (y < 0 || y >= dataRows || spans[y].blackCount == 0) return 0;
    return rowBlackRatioInBounds(img.GetRow(y), leftBound, rightBound);
  };
  auto isBarRow = [&](int64_t y) {
    if (y >= dataRows || static_cast<double>(spans[y].blackCount) / span < kBarRatio) {
      return false;
    }
    return ratio(y) >= kBarRatio;
  };
  // Rows past the data read empty, so only rows the data holds can start a
  // bar; the loop never runs past them whatever Height claims.
  const int64_t limit = std::min(img.Height, dataRows + 6);
  for (int64_t i = 3; i + 6 <= limit;) {
    if (!isBarRow(i) || !isBarRow(i + 1) || !isBarRow(i + 2)) {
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

}  // namespace

rowSpan rowBlackSpan(std::span<const uint8_t> line) { return spanOf(line.data(), line.size()); }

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
  return boundsFromSpans(rowSpans(*img), img->Width);
}

std::vector<cutRegion> findCutRegions(const RasterImage& img, int64_t leftBound,
                                      int64_t rightBound) {
  return cutRegionsFromSpans(img, rowSpans(img), leftBound, rightBound);
}

VARNEL_RASTER_SCAN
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
  // One pass gives every row's span; the bounds, the cut lines and the
  // blank test all read from it.
  const std::vector<rowSpan> spans = rowSpans(*img);
  contentBounds bounds = boundsFromSpans(spans, img->Width);
  if (!bounds.found) bounds = {0, img->Width - 1, false};
  std::vector<cutRegion> regions = cutRegionsFromSpans(*img, spans, bounds.left, bounds.right);
  if (regions.empty()) {
    int64_t total = 0;
    for (const rowSpan& s : spans) total += s.blackCount;
    if (total <= kBlankPagePixels) return {};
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
