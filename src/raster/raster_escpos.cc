// ESC/POS raster encoding. Content already has the GS v 0 row layout, so
// each band is a header and one block copy.
#include "raster/raster_escpos.h"

#include <algorithm>

#include "raster/raster_image.h"

namespace varnel::raster {

namespace {

constexpr int kHeaderBytes = 8;

// Commands of at most `band` rows each over the rows the data holds. The
// header's row count always matches the bytes that follow it, so a printer
// never swallows what comes after the image as pixels.
std::vector<uint8_t> encodeBands(const RasterImage& img, int64_t band) {
  const int64_t rows = img.DataRows();
  if (img.Width <= 0 || img.Height <= 0 || img.Content.empty() || rows == 0) return {};
  const int64_t rowBytes = img.RowBytes();
  const int64_t bands = (rows + band - 1) / band;
  // Reserved, not sized: every byte is written once, by the copies below.
  std::vector<uint8_t> out;
  out.reserve(bands * kHeaderBytes + rows * rowBytes);
  auto [xL, xH] = LowHighValue(rowBytes);
  for (int64_t offset = 0; offset < rows;) {
    int64_t n = std::min(band, rows - offset);
    auto [yL, yH] = LowHighValue(n);
    const uint8_t header[kHeaderBytes] = {0x1D, 0x76, 0x30, 0x00, xL, xH, yL, yH};
    out.insert(out.end(), header, header + kHeaderBytes);
    const uint8_t* rowsAt = img.Content.data() + offset * rowBytes;
    out.insert(out.end(), rowsAt, rowsAt + n * rowBytes);
    offset += n;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> RasterImage::ToEscPosRasterCommand(int64_t maxHeight) const {
  if (maxHeight < 1 || Height < maxHeight) return toGSV0();
  return encodeBands(*this, std::min(maxHeight, kMaxCommandRows));
}

std::vector<uint8_t> RasterImage::toGSV0() const {
  // One command for the whole image; an image taller than one command can
  // say is split rather than given a row count that wrapped.
  return encodeBands(*this, kMaxCommandRows);
}

}  // namespace varnel::raster
