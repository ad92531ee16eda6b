// ESC/POS raster encoding: GS v 0 commands, declared on RasterImage
// (ToEscPosRasterCommand, toGSV0).
#pragma once

#include <cstdint>
#include <utility>

namespace varnel::raster {

// The (low, high) bytes of a 16-bit field of a GS v 0 header.
constexpr std::pair<uint8_t, uint8_t> LowHighValue(int64_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}

// Rows one GS v 0 command can carry: its row count is a 16-bit field.
constexpr int64_t kMaxCommandRows = 0xFFFF;

}  // namespace varnel::raster
