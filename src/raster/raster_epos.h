// Decoding of the image that an ePOS-Print request carries.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "raster/raster_image.h"

namespace varnel::raster {

// Reads an ePOS-Print SOAP document (Envelope / Body / epos-print / image,
// matched by local name in any namespace; only the root name is enforced)
// and returns its image, or nullptr when the document holds no image
// element. With several image elements the last one's size and data hold
// and Align keeps the last "align" given.
//
// The image is made safe here: a width or height of zero or below gives an
// empty image (no Content); a width that is a multiple of 8 needs exactly
// height x width/8 bytes; any other positive width accepts rows padded to
// whole bytes or one bit stream of all pixels, and repacks either into rows
// of the next multiple of 8 with white padding. No character data gives an
// empty Content. Every failure reads "failed to unmarshal SOAP envelope: "
// followed by the cause (kind kInvalid), and no image comes with it.
Result<RasterImagePtr> NewRasterImageFromXML(std::string_view payload);

// Strict standard Base64 with "=" padding (RFC 4648 section 4). Carriage
// returns and line feeds are skipped anywhere; any other character outside
// the alphabet, and missing or misplaced padding, is an error.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace varnel::raster
