// Strict Base64 decoding (standard alphabet, padding required), as the
// receipt documents carry their raster.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::base64 {

// Appends the decoding of `text` to `out`. Line breaks (CR, LF) anywhere are
// skipped; any other character outside the alphabet, a missing or misplaced
// pad, or data after the pad fails with "illegal base64 data at input byte
// N" (kInvalid), N the offset in `text`. On failure `out` holds an
// unspecified prefix.
Error DecodeInto(std::string_view text, std::vector<uint8_t>& out);

}  // namespace varnel::base64
