// The printer state API "/api/status": every configured printer's last
// known state and when it was learnt, as JSON. Read-only: it reports what
// the service knows and contacts no printer. Open to every client, with
// cross-origin headers on every reply, like "/ping".
#pragma once

#include <string>
#include <vector>

#include "http/http.h"
#include "printer/printer_state.h"

namespace varnel {

class Service;

// GET and HEAD: 200 with encodeStatusPayload. OPTIONS: the preflight.
// Anything else: 405 "Method not allowed". Never blocks.
void statusAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// {"printers":[{"name","state","status","seen_ms"}...]} and a line feed:
// one record per name in `names` (sorted as given), its entry from
// `entries` or, when none, state "unknown", status 0 and seen_ms null.
// "status" holds the ePOS-Print status bits, "seen_ms" Unix milliseconds.
std::string encodeStatusPayload(const std::vector<std::string>& names,
                                const std::vector<printer::StateEntry>& entries);

}  // namespace varnel
