// Fuzzes the configuration save body: decoding, validation and the file
// encoding. Invariant: whatever passes validation has sizes within the
// bounds and is written as a file that the loader reads back with the same
// names and fields, and that lists the addresses as saved.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "printer/config.h"
#include "routes/config_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto printers = varnel::printer::decodePrinterConfigs(body);
  if (!printers) return 0;
  if (!varnel::validatePrinterConfigs(*printers).ok()) return 0;
  for (const auto& p : *printers) {
    if (p.PaperWidth < 1 || p.PaperWidth > varnel::printer::kMaxPaperWidth ||
        p.MarginBottom > varnel::printer::kMaxMarginBottom) {
      std::abort();
    }
  }
  std::string file = varnel::printer::encodeConfigFile(*printers);
  (void)varnel::printer::encodePrinterConfigList(*printers);
  auto back = varnel::printer::DecodeConfig(file);
  if (!back || back->size() != printers->size()) std::abort();
  for (const auto& p : *printers) {
    auto it = back->find(p.Name);
    if (it == back->end()) std::abort();
    const auto& e = it->second;
    if (e.PaperWidth != p.PaperWidth || e.MarginBottom != p.MarginBottom || e.Header != p.Header ||
        e.CutCommand != p.CutCommand || e.CashDrawerCommand != p.CashDrawerCommand ||
        e.PrintDateTime != p.PrintDateTime || e.TelegramChatID != p.TelegramChatID) {
      std::abort();
    }
    // The list shows the address as it was saved, without the port.
    if (varnel::printer::listedPrinter(p.Name, e).Address != p.Address) std::abort();
  }
  return 0;
}
