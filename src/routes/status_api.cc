#include "routes/status_api.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "routes/cors.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr CORSRoute kStatusCORS{"GET, HEAD, OPTIONS", {"GET", "HEAD"}, "Method not allowed"};

}  // namespace

std::string encodeStatusPayload(const std::vector<std::string>& names,
                                const std::vector<printer::StateEntry>& entries) {
  std::string out = "{\"printers\":[";
  bool first = true;
  for (const std::string& name : names) {
    if (!first) out += ',';
    first = false;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    out += "{\"name\":";
    json::AppendQuoted(out, name);
    if (it == entries.end()) {
      out += ",\"state\":\"unknown\",\"status\":0,\"seen_ms\":null}";
      continue;
    }
    int64_t seenMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(it->seen.time_since_epoch()).count();
    out += fmt::format(",\"state\":\"{}\",\"status\":{},\"seen_ms\":{}}}", printer::StateName(it->state),
                       it->eposStatus, seenMs);
  }
  out += "]}\n";
  return out;
}

void statusAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (answerCORSPreamble(w, r, kStatusCORS)) return;
  std::vector<std::string> names;
  if (std::shared_ptr<const printer::PrinterMap> printers = s.Printers()) {
    for (const auto& entry : *printers) names.push_back(entry.first);  // the map keeps them sorted
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(encodeStatusPayload(names, s.PrinterStates().All()));
}

}  // namespace varnel
