// Realistic generated receipts for the raster benchmarks: text-like lines
// of glyph-sized ink blocks inside side margins, optional cut bars, a
// kitchen receipt whose top block repeats, and the ePOS-Print document that
// carries an image.
#pragma once

#include <cstdint>
#include <string>

#include "raster/raster_image.h"

namespace varnel::bench {

// A receipt `width` x `height` dots of text lines, with `cutBars` cut bars
// (three black rows across the content, white rows around) spread evenly.
raster::RasterImagePtr MakeReceipt(int64_t width, int64_t height, int cutBars, uint64_t seed);

// A 576-wide kitchen receipt whose top block (order header, rows 8 to 80)
// is printed again `repeats` times further down.
raster::RasterImagePtr MakeKitchenReceipt(int64_t height, int repeats, uint64_t seed);

// The ePOS-Print SOAP request a till sends for `img` (Base64 on one line).
std::string MakeEposDocument(const raster::RasterImage& img);

}  // namespace varnel::bench
