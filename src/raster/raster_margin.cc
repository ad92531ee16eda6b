// Width fitting and margins, in place. Rows move as bit ranges (memcpy when
// byte-aligned) and columns are counted on whole words, never per pixel.
#include "raster/raster_margin.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "raster/bits.h"
#include "raster/raster_image.h"

namespace varnel::raster {

namespace {

// Loads row bytes into big-endian words, the last one zero-padded.
void loadWords(std::span<const uint8_t> row, std::vector<uint64_t>& words) {
  size_t full = row.size() / 8;
  for (size_t i = 0; i < full; ++i) words[i] = bits::LoadBE64(row.data() + i * 8);
  if (size_t rest = row.size() % 8; rest != 0) {
    uint8_t tail[8] = {};
    std::memcpy(tail, row.data() + full * 8, rest);
    words[full] = bits::LoadBE64(tail);
  }
}

// Per column, whether it holds at least `threshold` black pixels, as one bit
// per column in big-endian words (bit 63 of word 0 is column 0).
std::vector<uint64_t> columnsReaching(const RasterImage& img, int64_t threshold) {
  const int64_t rows = img.DataRows();
  const size_t nWords = static_cast<size_t>((img.RowBytes() + 7) / 8);
  std::vector<uint64_t> words(nWords);
  // Up to 8, saturating bit planes: plane k has a column's bit once the
  // column has more than k black pixels. Each row costs a few word ops.
  constexpr int64_t kMaxPlanes = 8;
  if (threshold <= kMaxPlanes) {
    std::vector<std::vector<uint64_t>> planes(threshold, std::vector<uint64_t>(nWords, 0));
    for (int64_t y = 0; y < rows; ++y) {
      loadWords(img.GetRow(y), words);
      for (size_t i = 0; i < nWords; ++i) {
        uint64_t w = words[i];
        if (w == 0) continue;
        for (int64_t k = threshold - 1; k > 0; --k) planes[k][i] |= planes[k - 1][i] & w;
        planes[0][i] |= w;
      }
    }
    return planes[threshold - 1];
  }
  std::vector<int64_t> counts(nWords * 64, 0);
  for (int64_t y = 0; y < rows; ++y) {
    loadWords(img.GetRow(y), words);
    for (size_t i = 0; i < nWords; ++i) {
      for (uint64_t w = words[i]; w != 0; w &= w - 1) ++counts[i * 64 + std::countr_zero(w)];
    }
  }
  // countr_zero counted from bit 0: column index is 63 - that bit.
  std::vector<uint64_t> out(nWords, 0);
  for (size_t i = 0; i < nWords; ++i) {
    for (int b = 0; b < 64; ++b) {
      if (counts[i * 64 + b] >= threshold) out[i] |= uint64_t{1} << b;
    }
  }
  return out;
}

}  // namespace

void RasterImage::FitToPaperWidth(int64_t paperWidth) {
  if (paperWidth < 1 || paperWidth == Width) return;
  if (paperWidth < Width) {
    ShrinkByColumnBlackPixels(paperWidth, kFitMinBlackPixels);
    return;
  }
  int64_t margin = ((paperWidth - Width) / 2) & ~int64_t{7};
  if (margin > 0) AddMarginLeft(margin);
}

void RasterImage::AddMarginLeft(int64_t margin) {
  // A width that is not a positive multiple of 8 has no rows to move.
  margin &= ~int64_t{7};
  if (margin < 1 || RowBytes() == 0 || Height <= 0) return;
  const int64_t oldRowBytes = RowBytes();
  const int64_t newRowBytes = oldRowBytes + margin / 8;
  const int64_t rows = DataRows();
  std::vector<uint8_t> out(rows * newRowBytes, 0);
  for (int64_t y = 0; y < rows; ++y) {
    std::memcpy(out.data() + y * newRowBytes + margin / 8, Content.data() + y * oldRowBytes,
                oldRowBytes);
  }
  Width += margin;
  Content = std::move(out);
}

void RasterImage::ShrinkByColumnBlackPixels(int64_t targetWidth, int64_t minBlackPixels) {
  if (targetWidth <= 0 || Height <= 0) return;
  const int64_t target = targetWidth & ~int64_t{7};
  if (target <= 0 || Width <= target || RowBytes() == 0) return;
  const int64_t threshold = std::max<int64_t>(minBlackPixels, 1);

  // Selected columns, left to right, as runs of consecutive columns; the
  // selection stops once the target is reached.
  std::vector<uint64_t> reaching = columnsReaching(*this, threshold);
  struct Run { int64_t x, len; };
  std::vector<Run> runs;
  int64_t selected = 0;
  for (int64_t x = 0; x < Width && selected < target;) {
    uint64_t w = reaching[x / 64] << (x % 64);
    if (w == 0) {
      x = (x / 64 + 1) * 64;
      continue;
    }
    x += std::countl_zero(w);
    if (x >= Width) break;
    // The run of set bits from x, within this word and beyond.
    int64_t len = 0;
    while (x + len < Width && selected + len < target &&
           ((reaching[(x + len) / 64] >> (63 - (x + len) % 64)) & 1)) {
      uint64_t rest = ~(reaching[(x + len) / 64] << ((x + len) % 64));
      int64_t ones = rest == 0 ? 64 - (x + len) % 64 : std::countl_zero(rest);
      len += std::max<int64_t>(1, std::min({ones, Width - x - len, target - selected - len}));
    }
    runs.push_back({x, len});
    selected += len;
    x += len;
  }

  const int64_t available = target - selected;
  int64_t startX = 0;
  if (available > 0) startX = std::min(std::max(available / 2, kLeftSafetyMargin), available);

  const int64_t rows = DataRows();
  const int64_t srcRowBytes = RowBytes();
  const int64_t dstRowBytes = target / 8;
  std::vector<uint8_t> out(rows * dstRowBytes, 0);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* src = Content.data() + y * srcRowBytes;
    uint8_t* dst = out.data() + y * dstRowBytes;
    int64_t at = startX;
    for (const Run& r : runs) {
      bits::OrBits(src, srcRowBytes, r.x, dst, dstRowBytes, at, r.len);
      at += r.len;
    }
  }
  Width = target;
  Content = std::move(out);
}

}  // namespace varnel::raster
