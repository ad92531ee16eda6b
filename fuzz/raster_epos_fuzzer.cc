// Fuzzes the ePOS-Print image decoder and, for every image it accepts, the
// operations a receipt goes through afterwards.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "raster/raster_cutline.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel::raster;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  varnel::Result<RasterImagePtr> img = NewRasterImageFromXML(payload);
  if (!img.has_value() || *img == nullptr) return 0;
  RasterImagePtr image = *img;
  (void)image->ToPngImage();
  (void)RemoveRepeatedPatterns(image);
  for (const RasterImagePtr& page : CutPages(image)) {
    page->FitToPaperWidth(576);
    (void)page->ToEscPosRasterCommand(1024);
  }
  image->FitToPaperWidth(384);
  (void)image->ToEscPosRasterCommand(0);
  return 0;
}
