// The test page, drawn with dots.
#include "raster/raster_testpage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace varnel::raster {

namespace {

// The page is 576 x 320 dots and every figure below is placed around its centre (288, 160), half
// of each size.
constexpr int64_t kPageWidth = 576;
constexpr int64_t kPageHeight = 320;
constexpr int64_t kCenterX = 288;
constexpr int64_t kCenterY = 160;
constexpr double kPi = std::numbers::pi;

// Nearest integer, halves away from zero.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

// Scans the square of side 2 x radius + 1 and keeps the points with dx² + dy² ≤ radius². Radius 1
// gives 5 pixels, because the corners (2 > 1) fall out. A negative radius draws nothing.
void plotDot(RasterImage& img, int64_t x, int64_t y, int64_t radius) {
  for (int64_t dy = -radius; dy <= radius; ++dy) {
    for (int64_t dx = -radius; dx <= radius; ++dx) {
      if (dx * dx + dy * dy <= radius * radius) img.SetPixelBlack(x + dx, y + dy);
    }
  }
}

// Ring i is the rectangle inset by i on every side, so thickness 2 on (14, 14, 561, 305) draws
// 14..561 and 15..560. Corners are set twice. A thickness of 0 draws nothing.
void drawRect(RasterImage& img, int64_t left, int64_t top, int64_t right, int64_t bottom,
              int64_t thickness) {
  for (int64_t i = 0; i < thickness; ++i) {
    for (int64_t x = left + i; x <= right - i; ++x) {
      img.SetPixelBlack(x, top + i);
      img.SetPixelBlack(x, bottom - i);
    }
    for (int64_t y = top + i; y <= bottom - i; ++y) {
      img.SetPixelBlack(left + i, y);
      img.SetPixelBlack(right - i, y);
    }
  }
}

void drawCircle(RasterImage& img, int64_t centerX, int64_t centerY, double radius,
                int64_t thickness) {
  // At radius 120 a step of 0.006 moves 0.72 dots, so neighbouring dots touch and the ring has no
  // gaps.
  for (double t = 0; t < 2 * kPi; t += 0.006) {
    plotDot(img, centerX + roundHalfAway(std::cos(t) * radius),
            centerY + roundHalfAway(std::sin(t) * radius), thickness);
  }
}

void drawLine(RasterImage& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
              int64_t thickness) {
  // The step count is the larger of |dx| and |dy|, so each step moves at most one dot on either
  // axis. A zero-length line is a single dot.
  int64_t steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  if (steps == 0) {
    plotDot(img, x0, y0, thickness);
    return;
  }
  for (int64_t i = 0; i <= steps; ++i) {
    double t = static_cast<double>(i) / static_cast<double>(steps);
    plotDot(img, x0 + roundHalfAway(static_cast<double>(x1 - x0) * t),
            y0 + roundHalfAway(static_cast<double>(y1 - y0) * t), thickness);
  }
}

RasterImagePtr NewTestPageImage() {
  RasterImagePtr page = NewRasterImage(kPageWidth, kPageHeight);
  RasterImage& img = *page;
  drawRect(img, 14, 14, 561, 305, 2);
  drawRect(img, 24, 24, 551, 295, 1);
  for (int64_t x = 26; x <= 549; ++x) {
    // phase runs 0..π over x = 14..562. The waves span y 46..78 and 242..274, inside the inner
    // frame at 24..295.
    double phase = (static_cast<double>(x - 14) / 548) * kPi;
    plotDot(img, x, roundHalfAway(62 + 16 * std::sin(4 * phase)), 1);
    plotDot(img, x, roundHalfAway(258 + 16 * std::cos(5 * phase)), 1);
  }
  // Radii 120, 108 and 96.
  for (int i = 0; i < 3; ++i) drawCircle(img, kCenterX, kCenterY, 120 - 12 * i, 1);
  // The period is 2π, so 18π traces the figure nine times over. x = 288 + 96 cos 3t, y spans
  // 88..232.
  for (double t = 0; t < 18 * kPi; t += 0.01) {
    plotDot(img, roundHalfAway(kCenterX + 96 * std::sin(3 * t + kPi / 2)),
            roundHalfAway(kCenterY + 72 * std::sin(4 * t)), 1);
  }
  for (double t = 0; t < 12 * kPi; t += 0.008) {
    // r ranges from -28 to 80; a negative r lands on the opposite side of the centre.
    double r = 26 + 54 * std::sin(5 * t);
    plotDot(img, roundHalfAway(kCenterX + r * std::cos(t)), roundHalfAway(kCenterY + r * std::sin(t)),
            1);
  }
  // At radius 120 a step of 0.018 puts dots about 2.16 dots apart, over the outer circle of the
  // rings above.
  for (double t = 0; t < 2 * kPi; t += 0.018) {
    plotDot(img, roundHalfAway(kCenterX + 120 * std::cos(t)),
            roundHalfAway(kCenterY + 120 * std::sin(t)), 2);
  }
  // Eleven lines cross at (288, 160), from end heights 70..250.
  for (int64_t i = -5; i <= 5; ++i) {
    drawLine(img, 200, kCenterY + 18 * i, 376, kCenterY - 18 * i, 1);
  }
  return page;
}

}  // namespace varnel::raster
