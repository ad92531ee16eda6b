// RasterImage: the one-bit image every receipt travels as, from decoding to
// encoding. Rows run top to bottom, Width/8 bytes each, the most significant
// bit is the leftmost pixel and a set bit is black: the ESC/POS raster
// layout, so rows go to a printer unchanged.
//
// Images can come from outside with fields that disagree with their data.
// Every operation here guards itself: rows that lie beyond Content read as
// empty, writes outside Content are dropped, a Width that is not a positive
// multiple of 8 holds no addressable pixel, and nothing allocates or loops
// beyond what Content holds because of a claimed Width or Height.
//
// An image has no lock: one task uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "raster/raster_png.h"
#include "raster/raster_subimage.h"

namespace varnel::raster {

// A 16-bit grey, the colour type of the generic image interface.
struct Gray16 {
  uint16_t Y = 0;
  friend bool operator==(Gray16, Gray16) = default;
};
constexpr Gray16 kWhite{0xFFFF};
constexpr Gray16 kBlack{0};

// The text of the width fault.
inline constexpr std::string_view kWidthFaultText = "RasterImage width must be a multiple of 8 !";

class RasterImage {
 public:
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Align;
  std::vector<uint8_t> Content;

  // Bytes per row: Width/8, or 0 when Width is not a positive multiple of 8
  // (such an image has no addressable pixel).
  int64_t RowBytes() const { return Width > 0 && Width % 8 == 0 ? Width / 8 : 0; }
  // Rows that lie wholly inside Content: min(Height, Content.size()/RowBytes()).
  int64_t DataRows() const;
  // Success when the fields agree with the data; otherwise the width fault
  // ("RasterImage width must be a multiple of 8 !", kind kInvalid) or a size
  // mismatch.
  Error Check() const;

  // 1 for black, 0 for white. A negative coordinate counts once from the far
  // edge; anything outside the image (or its data) reads white.
  int GetPixel(int64_t x, int64_t y) const;
  // A value of exactly 1 sets black, any other clears. Points outside the
  // image (or its data) are ignored.
  void SetPixel(int64_t x, int64_t y, int value);
  void SetPixelBlack(int64_t x, int64_t y) { SetPixel(x, y, 1); }
  // Row y as a view into Content (RowBytes() bytes); empty outside
  // [0, Height) or past the end of Content. Valid until the image changes.
  std::span<uint8_t> GetRow(int64_t y);
  std::span<const uint8_t> GetRow(int64_t y) const;

  // Generic read-only image: bounds (0,0)-(Width,Height), each pair ordered;
  // the palette {white, black}; the colour of a pixel.
  Rect Bounds() const;
  std::array<Gray16, 2> ColorModel() const { return {kWhite, kBlack}; }
  Gray16 At(int64_t x, int64_t y) const { return GetPixel(x, y) == 1 ? kBlack : kWhite; }

  // "RasterImage(Width: %d, Height: %d, Align: %s, Content Length: %d)".
  std::string String() const;

  // Views: none for an empty area. SelectRows counts negative rows once from
  // the bottom and orders the pair.
  std::optional<RasterSubImage> Select(Rect area) const;
  std::optional<RasterSubImage> SelectAll() const;
  std::optional<RasterSubImage> SelectRows(int64_t y1, int64_t y2) const;

  // GS v 0 commands of the image in bands of at most maxHeight rows
  // (raster_escpos.cc). maxHeight < 1 or a shorter image gives one command.
  std::vector<uint8_t> ToEscPosRasterCommand(int64_t maxHeight) const;
  // One command for the whole image; empty for an image with nothing in it.
  std::vector<uint8_t> toGSV0() const;

  // Width fitting, in place (raster_margin.cc).
  void FitToPaperWidth(int64_t paperWidth);
  void AddMarginLeft(int64_t margin);
  void ShrinkByColumnBlackPixels(int64_t targetWidth, int64_t minBlackPixels);

  // The two-colour palette image of the raster, or none for an image with
  // nothing in it (raster_png.cc).
  std::optional<PalettedImage> ToPngImage() const;

 private:
  std::string filename_;  // carried, never read
};

// A new all-white image: width rounded up to a multiple of 8, Align
// "center". A non-positive size gives no Content.
RasterImagePtr NewRasterImage(int64_t width, int64_t height);

// String() of an image, or "RasterImage(nil)" for none.
std::string String(const RasterImagePtr& img);

}  // namespace varnel::raster
