// How the history keeps a received image: magic, width and height (32-bit
// little-endian), one bit per row (set: the row is stored, most significant
// bit first), then the stored rows. All-white rows are left out, so a
// receipt costs little more than its ink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "raster/raster_image.h"

namespace varnel::history {

// The image in that form, as the parts to write in order: `head` (the
// header and row map, filled in here), then the runs of stored rows, which
// point into `img`: it must stay unchanged while the parts are used. No
// parts for an image without pixels.
std::vector<std::string_view> PackImageParts(const raster::RasterImage& img, std::string& head);
// The same joined into one text.
std::string PackImage(const raster::RasterImage& img);

// The image back from PackImage's bytes; kInvalid for bytes that are not
// such an image (cut short, sizes out of range).
Result<raster::RasterImagePtr> UnpackImage(std::string_view packed);

}  // namespace varnel::history
