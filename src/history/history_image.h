// How the history keeps a received image. Its rows are taken as one stream
// of bytes, each XOR-ed with the byte one row above it (the first row with
// white), and of that stream only the 4-byte groups that are not zero are
// kept, after one bit per group. Receipt text changes little from one row
// to the next and white space not at all, so a receipt costs about a third
// of its ink.
//
// Layout: "VRI2", width and height (32-bit little-endian), one bit per
// 4-byte group of the stream (set: the group is kept; least significant
// bit first; the last group padded with zeros to 4 bytes), then the kept
// groups in order.
//
// Images written by earlier versions ("VRI1": the same header, one bit per
// row marking the rows with ink, most significant bit first, then those
// rows whole) still unpack.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "raster/raster_image.h"

namespace varnel::history {

// The image in that form; empty for an image without pixels.
std::string PackImage(const raster::RasterImage& img);

// The image back from PackImage's bytes, or from an earlier version's;
// kInvalid for bytes that are not such an image (cut short, sizes out of
// range, groups or rows that do not match their bits).
Result<raster::RasterImagePtr> UnpackImage(std::string_view packed);

}  // namespace varnel::history
