// The two configurations that config_save_loop saves in turn, shared with
// the test that kills it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "printer/config.h"

namespace varnel::testing {

// The file bytes of a one-printer list and of a 300-printer list (some
// 80 KB, so that a kill often lands inside a write).
inline std::array<std::string, 2> configSaveLoopFiles() {
  std::vector<printer::PrinterConfig> small = {{.Name = "only", .Address = "10.0.0.1", .PaperWidth = 576}};
  std::vector<printer::PrinterConfig> large;
  for (int i = 0; i < 300; ++i) {
    large.push_back({.Name = fmt::format("printer-{:03}", i),
                     .Address = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1),
                     .PaperWidth = 384 + i,
                     .MarginBottom = i,
                     .Header = fmt::format("Kitchen station {} <main hall>", i),
                     .CutCommand = "1d5601",
                     .TelegramChatID = "-100123, 456"});
  }
  return {printer::encodeConfigFile(small), printer::encodeConfigFile(large)};
}

}  // namespace varnel::testing
