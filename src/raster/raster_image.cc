// One-bit raster images: pixel and row access, the generic image view, the
// text form and views.
#include "raster/raster_image.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace varnel::raster {

int64_t RasterImage::DataRows() const {
  int64_t rowBytes = RowBytes();
  if (rowBytes == 0 || Height <= 0) return 0;
  // Integer division drops a partial trailing row: Height 10, RowBytes 4 and 30 bytes of Content
  // give min(10, 7) = 7 rows.
  return std::min<int64_t>(Height, static_cast<int64_t>(Content.size()) / rowBytes);
}

Error RasterImage::Check() const {
  // The width test comes first, so a Width of 12 reports the width fault even when Content happens
  // to match.
  if (Width % 8 != 0) return Error::New(ErrorKind::kInvalid, std::string(kWidthFaultText));
  // With no rows or no width there is nothing to compare, so any Content passes; this also keeps
  // Height away from zero in the divisions below.
  if (Width <= 0 || Height <= 0) return Error();
  // Both the quotient and the remainder must agree: with Height 3 and Width 16, 6 bytes pass, but
  // 7 bytes give quotient 2 and remainder 1 and fail.
  if (static_cast<int64_t>(Content.size()) / Height != Width / 8 ||
      static_cast<int64_t>(Content.size()) % Height != 0) {
    return Error::New(ErrorKind::kInvalid,
                      fmt::format("RasterImage content is {} bytes, expected {} rows of {} bytes",
                                  Content.size(), Height, Width / 8));
  }
  return Error();
}

int RasterImage::GetPixel(int64_t x, int64_t y) const {
  int64_t rowBytes = RowBytes();
  if (rowBytes == 0) return 0;
  // A negative coordinate wraps only once: with Width 16, x = -1 becomes 15, while x = -17 stays
  // negative and reads white.
  if (x < 0) x += Width;
  if (y < 0) y += Height;
  // The limit is DataRows rather than Height, so rows missing from Content read white instead of
  // reading past the buffer.
  if (x < 0 || x >= Width || y < 0 || y >= DataRows()) return 0;
  // x = 10 reads byte 1 of the row, shifted right by 5, since the leftmost pixel is the most
  // significant bit.
  return (Content[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
}

void RasterImage::SetPixel(int64_t x, int64_t y, int value) {
  int64_t rowBytes = RowBytes();
  if (rowBytes == 0) return;
  if (x < 0) x += Width;
  if (y < 0) y += Height;
  if (x < 0 || x >= Width || y < 0 || y >= DataRows()) return;
  uint8_t& b = Content[y * rowBytes + (x >> 3)];
  // For x = 10 the mask is 0x80 >> 2 = 0x20.
  uint8_t mask = static_cast<uint8_t>(0x80u >> (x & 7));
  if (value == 1) {
    b |= mask;
  } else {
    b &= static_cast<uint8_t>(~mask);
  }
}

std::span<uint8_t> RasterImage::GetRow(int64_t y) {
  // DataRows is 0 whenever RowBytes is 0, so a bad width also gives an empty span.
  if (y < 0 || y >= DataRows()) return {};
  int64_t rowBytes = RowBytes();
  return std::span<uint8_t>(Content.data() + y * rowBytes, rowBytes);
}

std::span<const uint8_t> RasterImage::GetRow(int64_t y) const {
  if (y < 0 || y >= DataRows()) return {};
  int64_t rowBytes = RowBytes();
  return std::span<const uint8_t>(Content.data() + y * rowBytes, rowBytes);
}

Rect RasterImage::Bounds() const {
  // Ordering each pair keeps the rectangle well formed for negative fields: a Height of -5 gives y
  // from -5 to 0.
  return Rect{std::min<int64_t>(0, Width), std::min<int64_t>(0, Height),
              std::max<int64_t>(0, Width), std::max<int64_t>(0, Height)};
}

std::string RasterImage::String() const {
  return fmt::format("RasterImage(Width: {}, Height: {}, Align: {}, Content Length: {})", Width,
                     Height, Align, Content.size());
}

std::string String(const RasterImagePtr& img) {
  return img ? img->String() : std::string("RasterImage(nil)");
}

std::optional<RasterSubImage> RasterImage::Select(Rect area) const {
  if (area.Empty()) return std::nullopt;
  return NewRasterSubImage(this, area);
}

std::optional<RasterSubImage> RasterImage::SelectAll() const { return Select(Bounds()); }

std::optional<RasterSubImage> RasterImage::SelectRows(int64_t y1, int64_t y2) const {
  // With Height 20, SelectRows(-5, -1) becomes rows 15 to 19 before the pair is ordered.
  if (y1 < 0) y1 += Height;
  if (y2 < 0) y2 += Height;
  return Select(Rect{std::min<int64_t>(0, Width), std::min(y1, y2), std::max<int64_t>(0, Width),
                     std::max(y1, y2)});
}

RasterImagePtr NewRasterImage(int64_t width, int64_t height) {
  auto img = std::make_shared<RasterImage>();
  // Computed unsigned so that a width near the top of the range wraps
  // instead of overflowing; the result is the two's complement rounding.
  img->Width = static_cast<int64_t>((static_cast<uint64_t>(width) + 7) & ~uint64_t{7});
  img->Height = height;
  img->Align = "center";
  // Zero bytes are white pixels, so the new image starts blank.
  if (img->Width > 0 && height > 0) img->Content.assign(height * (img->Width / 8), 0);
  return img;
}

}  // namespace varnel::raster
