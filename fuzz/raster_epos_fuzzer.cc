// Fuzzes the ePOS-Print image decoder and, for every image it accepts, the
// operations a receipt goes through afterwards. The decoder's result must
// be the whole parse's, image or error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "raster/raster_cutline.h"
#include "raster/raster_epos.h"
#include "raster/raster_epos_for_test.h"
#include "raster/raster_image.h"
#include "raster/raster_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel::raster;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  varnel::Result<RasterImagePtr> img = NewRasterImageFromXML(payload);
  varnel::Result<RasterImagePtr> whole = NewRasterImageFromWholeXMLForTest(payload);
  if (img.has_value() != whole.has_value()) std::abort();
  if (!img.has_value()) {
    if (img.error().message() != whole.error().message()) std::abort();
    return 0;
  }
  if ((*img == nullptr) != (*whole == nullptr)) std::abort();
  if (*img == nullptr) return 0;
  const RasterImage& a = **img;
  const RasterImage& b = **whole;
  if (a.Width != b.Width || a.Height != b.Height || a.Align != b.Align || a.Content != b.Content) std::abort();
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
