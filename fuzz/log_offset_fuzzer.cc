// Fuzzes the run-log API's offset parsing and payload encoding. Invariants:
// the offset is never negative, and the payload is one JSON object that
// decodes with the documented keys.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "routes/log_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::optional<std::string> offsetText = input.substr(0, cut);
  std::string log = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  int64_t offset = varnel::parseLogOffset(offsetText);
  if (offset < 0) std::abort();
  std::string payload = varnel::encodeLogPayload(log, offset);
  if (payload.empty() || payload.back() != '\n') std::abort();
  auto decoded = varnel::json::DecodeFirst(payload);
  if (!decoded || !decoded->is_object()) std::abort();
  const auto& o = decoded->as_object();
  if (!o.contains("content") || !o.contains("size") || !o.contains("truncated")) std::abort();
  if (o.at("size").as_int64() != static_cast<int64_t>(log.size())) std::abort();
  return 0;
}
