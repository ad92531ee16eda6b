// The service as the tests that run it in-process start it and read its
// run log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "service/service.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel::testsupport {

// The run log's text so far; empty when it cannot be read.
inline std::string LogText(Service& s) { return s.Log().ReadAll().value_or(""); }

// Waits until `line` stands at least `n` times in the run log. Background
// tasks log last, so once their line is there they no longer use the service.
// Reading takes the run log's lock, so the writer is done with the file.
inline bool WaitForLog(Service& s, std::string_view line, size_t n, std::chrono::milliseconds limit) {
  return WaitForText([&] { return LogText(s); }, line, n, limit);
}

// Writes `config` to config.json in `dir`, starts `s` with it and a run log
// run.log beside it, and gives the port once it listens (nothing when it
// does not within 5 s).
inline std::optional<uint16_t> StartInDir(Service& s, const TempDir& dir, std::string_view config) {
  std::ofstream(dir / "config.json") << config;
  s.Start(dir.File("config.json"), dir.File("run.log"));
  return s.WaitListening(std::chrono::seconds(5));
}

}  // namespace varnel::testsupport
