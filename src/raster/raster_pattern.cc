// Repeated-pattern removal. Rows are compared with a tolerance: similar
// black counts, and equal CRC-32 or at most 8 differing pixels.
#include "raster/raster_pattern.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "raster/bits.h"

namespace varnel::raster {

namespace {

constexpr int64_t kBlankRowPixels = 5;
constexpr int64_t kMaxPixelDiff = 8;
constexpr int64_t kMaxSpacingDrift = 3;
constexpr int64_t kMinSpan = 10;
constexpr int64_t kMinRows = 20;
constexpr int64_t kAnchorLimitRows = 100;
constexpr int64_t kCandidateGap = 10;

int64_t repeatedPatternAbs(int64_t v) { return v < 0 ? -v : v; }

bool repeatedPatternBlackPixelDiffExceeds(int64_t a, int64_t b) {
  return repeatedPatternAbs(a - b) > kMaxPixelDiff;
}

// Differing pixels, counted on words until the count exceeds the limit.
inline int64_t rowDiff(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || a.size() != b.size()) return kMaxPixelDiff + 1;
  int64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff += std::popcount(x ^ y);
    if (diff > kMaxPixelDiff) return diff;
  }
  for (; i < a.size(); ++i) {
    diff += std::popcount(static_cast<uint8_t>(a[i] ^ b[i]));
    if (diff > kMaxPixelDiff) return diff;
  }
  return diff;
}

// Effective rows with their CRC-32, computed on first use: most pairs are
// told apart by their black counts or pixel difference without it.
class rowTable {
 public:
  explicit rowTable(std::vector<repeatedPatternRow> rows)
      : rows_(std::move(rows)), hash_(rows_.size()) {}

  int64_t size() const { return static_cast<int64_t>(rows_.size()); }
  const repeatedPatternRow& operator[](int64_t i) const { return rows_[i]; }

  uint32_t hash(int64_t i) {
    std::optional<uint32_t>& h = hash_[i];
    if (!h) {
      std::span<const uint8_t> c = rows_[i].content;
      h = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), c.data(), c.size()));
    }
    return *h;
  }

  // Similar: black counts within 8, and equal hashes or at most 8 differing
  // pixels. Testing the difference first gives the same answer, since
  // either one suffices.
  bool similar(int64_t a, int64_t b) {
    if (!countsClose(a, b)) return false;
    return diffWithin(a, b) || hash(a) == hash(b);
  }

  // Both pairs similar. The same answer as two calls of similar(), but the
  // cheap count tests of both pairs come first, so most pairs are turned
  // away before any row is read or hashed.
  bool bothSimilar(int64_t a1, int64_t b1, int64_t a2, int64_t b2) {
    if (!countsClose(a1, b1) || !countsClose(a2, b2)) return false;
    bool first = diffWithin(a1, b1), second = diffWithin(a2, b2);
    return (first || hash(a1) == hash(b1)) && (second || hash(a2) == hash(b2));
  }

 private:
  bool countsClose(int64_t a, int64_t b) const {
    return !repeatedPatternBlackPixelDiffExceeds(rows_[a].blackPixels, rows_[b].blackPixels);
  }
  bool diffWithin(int64_t a, int64_t b) const {
    return rowDiff(rows_[a].content, rows_[b].content) <= kMaxPixelDiff;
  }

  std::vector<repeatedPatternRow> rows_;
  std::vector<std::optional<uint32_t>> hash_;
};

int64_t repeatedPatternLowerBoundByY(const rowTable& rows, int64_t y) {
  int64_t lo = 0, hi = rows.size();
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (rows[mid].y < y) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int64_t repeatedPatternMatchSpan(rowTable& rows, int64_t anchorStart, int64_t candidateStart) {
  int64_t span = 0;
  const int64_t n = rows.size();
  while (anchorStart + span < n && candidateStart + span < n) {
    int64_t a = anchorStart + span, c = candidateStart + span;
    if (!rows.similar(a, c)) break;
    int64_t drift = (rows[a].y - rows[anchorStart].y) - (rows[c].y - rows[candidateStart].y);
    if (repeatedPatternAbs(drift) > kMaxSpacingDrift) break;
    ++span;
  }
  return span;
}

void markRepeatedPatternRows(std::vector<uint8_t>& occupied, int64_t from, int64_t to) {
  to = std::min<int64_t>(to, static_cast<int64_t>(occupied.size()) - 1);
  for (int64_t i = from; i <= to; ++i) occupied[i] = 1;
}

// The first candidate in [c, last] that is not occupied and whose black
// count, and that of the row kMinSpan - 1 further on, are within the
// tolerance of the anchor's (`a0`, `a9`); last + 1 when there is none. A
// candidate failing this also fails the quick test, so skipping it changes
// no outcome. Blocks of 16 candidates are tested without branches.
inline int64_t nextCountMatch(const int64_t* count, const uint8_t* occupied, int64_t c,
                              int64_t last, int64_t a0, int64_t a9) {
  auto close = [](int64_t d) { return (d >= -kMaxPixelDiff) & (d <= kMaxPixelDiff); };
  for (; c + 16 <= last + 1; c += 16) {
    uint32_t hits = 0;
    for (int j = 0; j < 16; ++j) {
      bool ok = (occupied[c + j] == 0) & close(count[c + j] - a0) &
                close(count[c + j + kMinSpan - 1] - a9);
      hits |= static_cast<uint32_t>(ok) << j;
    }
    if (hits != 0) return c + std::countr_zero(hits);
  }
  for (; c <= last; ++c) {
    if (occupied[c] == 0 && close(count[c] - a0) && close(count[c + kMinSpan - 1] - a9)) return c;
  }
  return last + 1;
}

}  // namespace

VARNEL_RASTER_SCAN
std::vector<repeatedPatternRow> repeatedPatternEffectiveRows(const RasterImage& img) {
  std::vector<repeatedPatternRow> rows;
  for (int64_t y = 0, n = img.DataRows(); y < n; ++y) {
    std::span<const uint8_t> row = img.GetRow(y);
    int64_t black = bits::PopCount(row);
    if (black <= kBlankRowPixels) continue;
    rows.push_back({y, black, row});
  }
  return rows;
}

int64_t repeatedPatternRowDiff(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return rowDiff(a, b);
}

VARNEL_RASTER_SCAN
std::vector<repeatedPatternRegion> findRepeatedPatternRegions(const RasterImage& img) {
  if (img.Height < kMinRows) return {};
  rowTable rows(repeatedPatternEffectiveRows(img));
  const int64_t n = rows.size();
  if (n < kMinRows) return {};
  const int64_t anchorLimitY = std::min(img.Height / 2, kAnchorLimitRows);
  const int64_t anchorLimit = repeatedPatternLowerBoundByY(rows, anchorLimitY);
  if (anchorLimit == 0) return {};

  std::vector<uint8_t> occupied(n, 0);
  std::vector<int64_t> count(n);
  for (int64_t i = 0; i < n; ++i) count[i] = rows[i].blackPixels;
  std::vector<repeatedPatternRegion> deletions;
  for (int64_t anchor = 0; anchor < anchorLimit; ++anchor) {
    if (occupied[anchor]) continue;
    int64_t candidateStartY = std::max(anchorLimitY, rows[anchor].y + kCandidateGap);
    int64_t candidateStart =
        std::max(repeatedPatternLowerBoundByY(rows, candidateStartY), anchorLimit);
    if (candidateStart + kMinSpan > n) break;
    bool groupFound = false;
    int64_t baseEnd = anchor;
    const int64_t lastCandidate = n - kMinSpan;
    for (int64_t candidate = candidateStart;;) {
      candidate = nextCountMatch(count.data(), occupied.data(), candidate, lastCandidate,
                                 count[anchor], count[anchor + kMinSpan - 1]);
      if (candidate > lastCandidate) break;
      if (!rows.bothSimilar(anchor, candidate, anchor + kMinSpan - 1,
                            candidate + kMinSpan - 1)) {
        ++candidate;
        continue;
      }
      int64_t span = repeatedPatternMatchSpan(rows, anchor, candidate);
      if (span < kMinSpan) {
        ++candidate;
        continue;
      }
      deletions.push_back({rows[candidate].y, rows[candidate + span - 1].y});
      markRepeatedPatternRows(occupied, candidate, candidate + span - 1);
      baseEnd = std::max(baseEnd, anchor + span - 1);
      groupFound = true;
      candidate += span;
    }
    if (groupFound) markRepeatedPatternRows(occupied, anchor, baseEnd);
  }
  if (deletions.empty()) return {};

  std::stable_sort(deletions.begin(), deletions.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<repeatedPatternRegion> merged;
  for (const repeatedPatternRegion& r : deletions) {
    if (!merged.empty() && r.start <= merged.back().end + 1) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

RasterImagePtr removeRowsByRegions(const RasterImagePtr& img,
                                   const std::vector<repeatedPatternRegion>& regions) {
  if (!img || regions.empty()) return img;
  int64_t removedRows = 0;
  for (const repeatedPatternRegion& r : regions) removedRows += r.end - r.start + 1;
  if (removedRows <= 0 || removedRows >= img->Height) return img;
  // Only rows the data holds are copied, so a claimed Height beyond the
  // data allocates nothing; for a sound image this is every row.
  const int64_t rowBytes = img->RowBytes();
  const int64_t srcRows = img->DataRows();
  auto out = std::make_shared<RasterImage>();
  out->Width = img->Width;
  out->Height = img->Height - removedRows;
  out->Align = img->Align;
  out->Content.reserve(std::min(out->Height, srcRows) * rowBytes);
  auto copyRows = [&](int64_t from, int64_t to) {  // rows [from, to)
    from = std::max<int64_t>(from, 0);
    to = std::min(to, srcRows);
    if (from >= to) return;
    out->Content.insert(out->Content.end(), img->Content.begin() + from * rowBytes,
                        img->Content.begin() + to * rowBytes);
  };
  int64_t src = 0;
  for (const repeatedPatternRegion& r : regions) {
    copyRows(src, r.start);
    src = r.end + 1;
  }
  copyRows(src, img->Height);
  return out;
}

RasterImagePtr RemoveRepeatedPatterns(const RasterImagePtr& img) {
  if (!img || img->Width <= 0 || img->Height <= 0 || img->Content.empty()) return img;
  std::vector<repeatedPatternRegion> regions = findRepeatedPatternRegions(*img);
  if (regions.empty()) return img;
  return removeRowsByRegions(img, regions);
}

}  // namespace varnel::raster
