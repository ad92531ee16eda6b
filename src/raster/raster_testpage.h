// The built-in test page and the drawing primitives it is made with.
#pragma once

#include <cstdint>

#include "raster/raster_image.h"

namespace varnel::raster {

// Pixels within `radius` of (x, y), a disc; radius 0 is one pixel.
void plotDot(RasterImage& img, int64_t x, int64_t y, int64_t radius);
// A frame `thickness` pixels thick, growing inwards; bounds inclusive.
void drawRect(RasterImage& img, int64_t left, int64_t top, int64_t right, int64_t bottom,
              int64_t thickness);
// A circle of dots around the centre, stepping the angle by 0.006.
void drawCircle(RasterImage& img, int64_t centerX, int64_t centerY, double radius,
                int64_t thickness);
// A line of dots from (x0, y0) to (x1, y1), ends included.
void drawLine(RasterImage& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t thickness);

// A new 576 x 320 test page: frames, waves, circles, a Lissajous figure, a
// rose curve, a dotted ring and a fan of lines around (288, 160).
RasterImagePtr NewTestPageImage();

}  // namespace varnel::raster
