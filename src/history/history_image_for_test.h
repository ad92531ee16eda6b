// Test access to the image packer's scalar path, which the vector path
// must match byte for byte. Production code never includes this header.
#pragma once

#include <string>

#include "raster/raster_image.h"

namespace varnel::history {

// PackImage without the vector steps.
std::string PackImageWithoutVectorForTest(const raster::RasterImage& img);

}  // namespace varnel::history
