// Test access to the two paths of the ePOS-Print image decoder, which must
// agree on every document: the whole parse, and the shortcut that keeps
// the largest text out of the parse. Production code never includes this
// header.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "raster/raster_image.h"

namespace varnel::raster {

// NewRasterImageFromXML parsing the whole document, large text included.
Result<RasterImagePtr> NewRasterImageFromWholeXMLForTest(std::string_view payload);
// The shortcut alone: the image, or nothing when it does not apply (the
// decoder then parses the whole document).
std::optional<RasterImagePtr> NewRasterImageWithTextAsideForTest(std::string_view payload);

}  // namespace varnel::raster
