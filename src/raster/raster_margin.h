// Width fitting: FitToPaperWidth, AddMarginLeft and
// ShrinkByColumnBlackPixels are declared on RasterImage (raster_image.h).
#pragma once

#include <cstdint>

namespace varnel::raster {

// Black pixels a column needs to survive narrowing in FitToPaperWidth.
constexpr int64_t kFitMinBlackPixels = 3;
// The smallest left gap narrowing leaves when columns are to spare.
constexpr int64_t kLeftSafetyMargin = 8;

}  // namespace varnel::raster
