// PNG export of one-bit rasters: the two-colour palette image and its
// encoding as a 1-bit PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnel::raster {

class RasterImage;

// An indexed image with the two-entry palette of RasterImage::ColorModel
// (index 0 white, index 1 black): one entry per pixel, rows top to bottom.
struct PalettedImage {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Pix;
};

// PNG bytes of `img`: 1 bit per pixel, palette index 0 white (FFFFFF) and 1
// black (000000), default compression. Fails when Pix holds fewer than
// Width x Height entries or when the size is not positive.
Result<std::string> EncodePNG(const PalettedImage& img);

// Whether the raster has a palette image (RasterImage::ToPngImage gives one):
// a positive size, a Width that is a multiple of 8 and at least one row of
// data.
bool HasPngImage(const RasterImage& img);

// The same PNG straight from a raster's rows (its layout is already that of
// a 1-bit PNG row), without the one-byte-per-pixel detour: the pixels of
// ToPngImage. Fails (kInvalid) for an image without HasPngImage.
Result<std::string> EncodePNG(const RasterImage& img);

}  // namespace varnel::raster
