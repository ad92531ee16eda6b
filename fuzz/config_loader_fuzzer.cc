// Fuzzes the configuration file loader: decoding and building printers from
// any content. Invariants: an error that is not about unusable content can
// only be the empty configuration; every printer has sizes of at least 1,
// and exactly those beyond the bounds cannot print rasters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "printer/eprinter.h"
#include "printer/tcp_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto decoded = varnel::printer::DecodeConfig(content);
  if (!decoded) {
    const varnel::Error& err = decoded.error();
    bool invalid = err.Is(varnel::ErrorKind::kEOF) || err.Is(varnel::ErrorKind::kUnexpectedEOF) ||
                   err.Is(varnel::ErrorKind::kJSONSyntax) || err.Is(varnel::ErrorKind::kJSONType);
    if (!invalid) std::abort();
    return 0;
  }
  for (const auto& [name, entry] : *decoded) {
    auto printer = entry.NewPrinter();
    if (!printer || printer->fields().paperWidth < 1 || printer->fields().marginBottom < 1) std::abort();
    // A size beyond its bound always disables the printer's raster prints.
    bool tooLarge = printer->fields().paperWidth > varnel::printer::kMaxPaperWidth ||
                    printer->fields().marginBottom > varnel::printer::kMaxMarginBottom;
    if (tooLarge == printer->fields().invalidSetting.ok()) std::abort();
    (void)printer->Address();
  }
  return 0;
}
