/*
 * Builds the "/api/status" reply from three sources: the registry's printer names, their last
 * known states, and where tills can reach the service. statusAPIHandler collects the names from a
 * registry snapshot, reads the ports without waiting, and ranks this machine's IPv4 addresses with
 * tillHosts. encodeStatusPayload then writes the JSON by hand.
 */
#include "routes/status_api.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/netaddr.h"
#include "printer/config.h"
#include "routes/cors.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr CORSRoute kStatusCORS{"GET, HEAD, OPTIONS", {"GET", "HEAD"}, "Method not allowed"};

}  // namespace

std::vector<std::string> tillHosts(const std::vector<std::string>& addresses) {
  auto rank = [](const std::string& a) {
    std::optional<netaddr::IPAddress> ip = netaddr::ParseIP(a);
    if (!ip || !ip->Is4() || ip->IsLoopback()) return -1;
    // The code reads an IPv4 address's first two octets from bytes 12 and 13.
    uint8_t b0 = ip->bytes[12], b1 = ip->bytes[13];
    if (b0 == 169 && b1 == 254) return -1;
    if (b0 == 192 && b1 == 168) return 0;
    if (b0 == 10) return 1;
    if (b0 == 172 && b1 >= 16 && b1 <= 31) return 2;
    return 3;
  };
  std::vector<std::string> out;
  // One pass per rank keeps input order within each group; an address is ranked again on every
  // pass.
  for (int r = 0; r <= 3; ++r) {
    for (const std::string& a : addresses) {
      if (rank(a) == r) out.push_back(a);
    }
  }
  return out;
}

std::string encodeStatusPayload(const std::vector<std::string>& names,
                                const std::vector<printer::StateEntry>& entries, const TillAccess& access) {
  std::string out = "{\"printers\":[";
  bool first = true;
  for (const std::string& name : names) {
    if (!first) out += ',';
    first = false;
    // Each name is looked up linearly and the first matching entry wins. A name with no entry gets
    // the "unknown" record.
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
  out += fmt::format("],\"http_port\":{},\"https_port\":{},\"hosts\":[", access.httpPort,
                     access.httpsPort ? std::to_string(*access.httpsPort) : "null");
  for (size_t i = 0; i < access.hosts.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, access.hosts[i]);
  }
  out += "],\"label_printer\":";
  json::AppendQuoted(out, printer::kLabelPrinterName);
  out += "}\n";
  return out;
}

void statusAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  // A true return means the preamble has already answered, with a preflight or a 405.
  if (answerCORSPreamble(w, r, kStatusCORS)) return;
  std::vector<std::string> names;
  if (std::shared_ptr<const printer::PrinterMap> printers = s.Printers()) {
    for (const auto& entry : *printers) names.push_back(entry.first);  // the map keeps them sorted
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  TillAccess access;
  // A zero wait reads the ports as they stand, so a listener not yet up shows 0 for HTTP and null
  // for HTTPS.
  access.httpPort = s.WaitListening(std::chrono::milliseconds(0)).value_or(0);
  access.httpsPort = s.WaitTLSListening(std::chrono::milliseconds(0));
  // When the addresses cannot be listed, hosts stays empty and the reply still succeeds.
  if (Result<std::vector<std::string>> addresses = netaddr::LocalIPv4Addresses()) access.hosts = tillHosts(*addresses);
  w.Write(encodeStatusPayload(names, s.PrinterStates().All(), access));
}

}  // namespace varnel
