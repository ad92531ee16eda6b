// Width fitting and margins, in place. Columns are counted on whole words
// as saturating bit planes, and narrowed rows are packed from runs of kept
// columns a word at a time, never per pixel.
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

// Saturating bit planes over native-order words: plane k has a column's
// bit once the column holds more than k black pixels. Each row costs a few
// word operations per 64 columns.
template <int kPlanes>
VARNEL_RASTER_SCAN void addToPlanes(const uint8_t* content, int64_t rows, int64_t rowBytes,
                                    uint64_t* planes, size_t nWords) {
  const size_t full = static_cast<size_t>(rowBytes) / 8;
  const size_t rest = static_cast<size_t>(rowBytes) % 8;
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* row = content + y * rowBytes;
    auto add = [&](size_t i, uint64_t w) {
      for (int k = kPlanes - 1; k > 0; --k) planes[k * nWords + i] |= planes[(k - 1) * nWords + i] & w;
      planes[i] |= w;
    };
    for (size_t i = 0; i < full; ++i) {
      uint64_t w;
      std::memcpy(&w, row + i * 8, 8);
      add(i, w);
    }
    if (rest != 0) {
      uint64_t w = 0;
      std::memcpy(&w, row + full * 8, rest);
      add(full, w);
    }
  }
}

// Per column, whether it holds at least `threshold` black pixels, as one bit
// per column in big-endian words (bit 63 of word 0 is column 0).
std::vector<uint64_t> columnsReaching(const RasterImage& img, int64_t threshold) {
  const int64_t rows = img.DataRows();
  const size_t nWords = static_cast<size_t>((img.RowBytes() + 7) / 8);
  std::vector<uint64_t> words(nWords);
  constexpr int64_t kMaxPlanes = 8;
  if (threshold <= kMaxPlanes) {
    std::vector<uint64_t> planes(threshold * nWords, 0);
    using Adder = void (*)(const uint8_t*, int64_t, int64_t, uint64_t*, size_t);
    static constexpr Adder kAdders[kMaxPlanes] = {
        addToPlanes<1>, addToPlanes<2>, addToPlanes<3>, addToPlanes<4>,
        addToPlanes<5>, addToPlanes<6>, addToPlanes<7>, addToPlanes<8>};
    kAdders[threshold - 1](img.Content.data(), rows, img.RowBytes(), planes.data(), nWords);
    // Native order to pixel order: byte j of a word holds columns 8j to 8j+7.
    std::vector<uint64_t> out(planes.end() - static_cast<ptrdiff_t>(nWords), planes.end());
    if constexpr (std::endian::native == std::endian::little) {
      for (uint64_t& w : out) w = __builtin_bswap64(w);
    }
    return out;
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

// A run of consecutive selected columns.
struct Run {
  int64_t x, len;
};

// Writes bits MSB first into a row, a whole big-endian word at a time.
class RowWriter {
 public:
  RowWriter(uint8_t* dst, int64_t bytes) : dst_(dst), bytes_(bytes) {}

  // Appends the top `n` bits of `v` (1 <= n <= 56; the rest of v is 0).
  void put(uint64_t v, int n) {
    acc_ |= v >> used_;
    if (used_ + n < 64) {
      used_ += n;
      return;
    }
    bits::StoreBE64(dst_ + at_, acc_);
    at_ += 8;
    acc_ = used_ == 0 ? 0 : v << (64 - used_);
    used_ = used_ + n - 64;
  }
  // Appends all 64 bits of `v`.
  void put64(uint64_t v) {
    bits::StoreBE64(dst_ + at_, acc_ | (v >> used_));
    at_ += 8;
    acc_ = used_ == 0 ? 0 : v << (64 - used_);
  }
  void skip(int64_t n) {
    for (; n > 56; n -= 56) put(0, 56);
    if (n > 0) put(0, static_cast<int>(n));
  }
  // Writes what is left, up to the end of the row.
  void finish() {
    if (int64_t left = bytes_ - at_; left > 0) {
      uint8_t tail[8];
      bits::StoreBE64(tail, acc_);
      std::memcpy(dst_ + at_, tail, std::min<int64_t>(left, 8));
    }
  }

 private:
  uint8_t* dst_;
  int64_t bytes_;
  int64_t at_ = 0;
  uint64_t acc_ = 0;
  int used_ = 0;
};

// Builds every output row from the selected runs of its source row. The
// runs add up to at most the output width less startX.
VARNEL_RASTER_SCAN
void packRuns(const uint8_t* content, int64_t rows, int64_t srcRowBytes, uint8_t* out,
              int64_t dstRowBytes, const std::vector<Run>& runs, int64_t startX) {
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* src = content + y * srcRowBytes;
    RowWriter w(out + y * dstRowBytes, dstRowBytes);
    w.skip(startX);
    for (const Run& r : runs) {
      int64_t pos = r.x, left = r.len;
      // Whole words while nine source bytes can be read: eight and the one
      // whose top bits complete an unaligned word.
      for (; left >= 64 && (pos >> 3) + 9 <= srcRowBytes; pos += 64, left -= 64) {
        const int64_t b = pos >> 3;
        const int s = static_cast<int>(pos & 7);
        uint64_t v = bits::LoadBE64(src + b) << s;
        if (s != 0) v |= static_cast<uint64_t>(src[b + 8]) >> (8 - s);
        w.put64(v);
      }
      for (; left > 0;) {
        int n = static_cast<int>(std::min<int64_t>(left, 56));
        int64_t b = pos >> 3;
        uint64_t v = b + 8 <= srcRowBytes ? bits::LoadBE64(src + b)
                                          : bits::LoadBE64Tail(src + b, srcRowBytes - b);
        v = (v << (pos & 7)) & ~(~uint64_t{0} >> n);
        w.put(v, n);
        pos += n;
        left -= n;
      }
    }
    w.finish();
  }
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
  packRuns(Content.data(), rows, srcRowBytes, out.data(), dstRowBytes, runs, startX);
  Width = target;
  Content = std::move(out);
}

}  // namespace varnel::raster
