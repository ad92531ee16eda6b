// Sub-image views and their copies.
#include "raster/raster_subimage.h"

#include <algorithm>
#include <cstring>

#include "raster/bits.h"
#include "raster/raster_image.h"

namespace varnel::raster {

RasterSubImage NewRasterSubImage(const RasterImage* img, Rect area) {
  return RasterSubImage{img, area};
}

RasterImagePtr RasterSubImage::Copy() const {
  if (Original == nullptr || Area.Empty()) return nullptr;
  // Both sizes are positive here, but the differences can still overflow.
  int64_t w = 0, h = 0, bytes = 0;
  if (__builtin_sub_overflow(Area.MaxX, Area.MinX, &w) ||
      __builtin_sub_overflow(Area.MaxY, Area.MinY, &h) ||
      __builtin_mul_overflow(w / 8 + (w % 8 != 0), h, &bytes) || bytes > kMaxCopyBytes) {
    return nullptr;
  }
  RasterImagePtr out = NewRasterImage(w, h);

  // Only the part of the area that meets the source's data is copied; the
  // rest is white already. GetPixel reads a negative coordinate once from
  // the far edge, so the columns and rows in [-size, 0) come from there.
  const RasterImage& src = *Original;
  int64_t srcWidth = src.RowBytes() * 8;
  int64_t dataRows = src.DataRows();
  if (srcWidth == 0 || dataRows == 0) return out;
  struct Piece { int64_t x0, x1, shift; };
  const Piece pieces[2] = {
      {std::max(Area.MinX, -srcWidth), std::min<int64_t>(Area.MaxX, 0), srcWidth},
      {std::max<int64_t>(Area.MinX, 0), std::min(Area.MaxX, srcWidth), 0},
  };
  int64_t y0 = std::max(Area.MinY, -src.Height);
  int64_t y1 = std::min(Area.MaxY, dataRows);
  // Whole rows of the same layout, the usual page and snapshot copy: the
  // rows from 0 on are one block.
  if (Area.MinX == 0 && Area.MaxX >= srcWidth && out->RowBytes() == src.RowBytes() &&
      y1 > std::max<int64_t>(y0, 0)) {
    const int64_t from = std::max<int64_t>(y0, 0);
    const int64_t rowBytes = src.RowBytes();
    std::memcpy(out->Content.data() + (from - Area.MinY) * rowBytes,
                src.Content.data() + from * rowBytes, (y1 - from) * rowBytes);
    y1 = from;
  }
  for (int64_t y = y0; y < y1; ++y) {
    std::span<const uint8_t> row = src.GetRow(y < 0 ? y + src.Height : y);
    if (row.empty()) continue;
    std::span<uint8_t> dst = out->GetRow(y - Area.MinY);
    for (const Piece& p : pieces) {
      if (p.x0 >= p.x1) continue;
      bits::OrBits(row.data(), static_cast<int64_t>(row.size()), p.x0 + p.shift, dst.data(),
                   static_cast<int64_t>(dst.size()), p.x0 - Area.MinX, p.x1 - p.x0);
    }
  }
  return out;
}

}  // namespace varnel::raster
