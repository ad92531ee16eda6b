// Small image fixtures for the raster tests: images drawn as rows of '#'
// (black) and '.' (white), and a pixel-by-pixel dump to compare against.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "raster/raster_image.h"

namespace varnel::raster::testing {

// An image whose pixels are drawn by `rows`; all rows must have the same
// length. Width is rounded up to a multiple of 8, extra columns white.
inline RasterImagePtr FromRows(const std::vector<std::string>& rows) {
  int64_t width = rows.empty() ? 0 : static_cast<int64_t>(rows[0].size());
  RasterImagePtr img = NewRasterImage(width, static_cast<int64_t>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x) {
      if (rows[y][x] == '#') img->SetPixelBlack(static_cast<int64_t>(x), static_cast<int64_t>(y));
    }
  }
  return img;
}

// The image as rows of '#' and '.', read with GetPixel.
inline std::vector<std::string> ToRows(const RasterImage& img) {
  std::vector<std::string> rows;
  for (int64_t y = 0; y < img.Height; ++y) {
    std::string row;
    for (int64_t x = 0; x < img.Width; ++x) row += img.GetPixel(x, y) == 1 ? '#' : '.';
    rows.push_back(std::move(row));
  }
  return rows;
}

// A random image; each pixel black with probability `density`.
inline RasterImagePtr RandomImage(std::mt19937_64& rng, int64_t width, int64_t height,
                                  double density) {
  RasterImagePtr img = NewRasterImage(width, height);
  std::bernoulli_distribution black(density);
  for (int64_t y = 0; y < img->Height; ++y) {
    for (int64_t x = 0; x < img->Width; ++x) {
      if (black(rng)) img->SetPixelBlack(x, y);
    }
  }
  return img;
}

// Fills rows [y0, y1) between columns [x0, x1) with black.
inline void FillRect(RasterImage& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) img.SetPixelBlack(x, y);
  }
}

}  // namespace varnel::raster::testing
