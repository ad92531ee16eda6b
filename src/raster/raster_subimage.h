// RasterSubImage: a rectangular view of a RasterImage from which independent
// copies are cut.
#pragma once

#include <cstdint>
#include <memory>

namespace varnel::raster {

// A rectangle of pixels: x from MinX up to but excluding MaxX, y from MinY up
// to but excluding MaxY.
struct Rect {
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;

  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

class RasterImage;
using RasterImagePtr = std::shared_ptr<RasterImage>;

// A view of `Original` limited to `Area`. The area is not clipped to the
// image: pixels outside it read as white. `Original` is not owned and must
// stay alive and unchanged while the view is used.
struct RasterSubImage {
  const RasterImage* Original = nullptr;
  Rect Area;

  int64_t Width() const { return Area.MaxX - Area.MinX; }
  int64_t Height() const { return Area.MaxY - Area.MinY; }
  // A new, independent image of the area's size (width rounded up to a
  // multiple of 8, Align "center"); nullptr when the area is empty, when
  // there is no source image, or when the area would need more than
  // kMaxCopyBytes of pixels.
  RasterImagePtr Copy() const;
};

// The largest copy Copy() makes: far above any receipt (576 x 3000 dots is
// 216000 bytes), it keeps a view of a huge claimed area from allocating
// without bound.
constexpr int64_t kMaxCopyBytes = int64_t{256} << 20;

RasterSubImage NewRasterSubImage(const RasterImage* img, Rect area);

}  // namespace varnel::raster
