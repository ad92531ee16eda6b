// The printer state API "/api/status": every configured printer's last
// known state and when it was learnt, as JSON. Read-only: it reports what
// the service knows and contacts no printer. Open to every client, with
// cross-origin headers on every reply, like "/ping".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "printer/printer_state.h"

namespace varnel {

class Service;

// GET and HEAD: 200 with encodeStatusPayload. OPTIONS: the preflight.
// Anything else: 405 "Method not allowed". Never blocks.
void statusAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// Where tills reach the service: its ports and this machine's addresses.
struct TillAccess {
  uint16_t httpPort = 0;
  std::optional<uint16_t> httpsPort{};  // none while the HTTPS listener is off
  std::vector<std::string> hosts{};     // IPv4 addresses, private networks first
};

// {"printers":[{"name","state","status","seen_ms"}...],"http_port",
// "https_port","hosts","label_printer"} and a line feed: one record per
// name in `names` (sorted as given), its entry from `entries` or, when
// none, state "unknown", status 0 and seen_ms null. "status" holds the
// ePOS-Print status bits, "seen_ms" Unix milliseconds; "https_port" is null
// while the HTTPS listener is off; "label_printer" names the printer the
// label routes print to, which tills do not reach by the ePOS route.
std::string encodeStatusPayload(const std::vector<std::string>& names,
                                const std::vector<printer::StateEntry>& entries, const TillAccess& access);

// The addresses a till on the network may use, from this machine's IPv4
// addresses: loopback and link-local ones left out, private networks first
// (192.168/16, 10/8, 172.16/12), each group in the order given.
std::vector<std::string> tillHosts(const std::vector<std::string>& addresses);

}  // namespace varnel
