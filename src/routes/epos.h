// The ePOS-Print printer endpoint: receipts, drawer pulses and test prints
// that tills send to "/{name}/cgi-bin/epos/service.cgi".
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "printer/eprinter.h"
#include "routes/cors.h"

namespace varnel {

class Service;

// The body of the ePOS-Print success reply (46 bytes, no line feed).
inline constexpr std::string_view kEposSuccessBody = R"(<response success="true" code="">ok</response>)";

// The cross-origin preamble of both ePOS-Print routes (printer and Telegram).
inline constexpr CORSRoute kEposCORS{"POST, OPTIONS", {"POST"}, "Method not allowed"};

// Sets the three cross-origin headers every ePOS-Print reply carries.
void setEposCORSHeaders(http::ResponseWriter& w);

// Sends the ePOS-Print success reply: 200, "application/xml", kEposSuccessBody.
void writeEposSuccess(http::ResponseWriter& w);

// Handles route "/{name}/cgi-bin/epos/service.cgi". An accepted image is
// answered once the printer's connection is open and printed afterwards on
// a background thread that owns the connection. Refusals and bodies that
// fail to read or decode are answered on the I/O thread; the dial, the
// drawer pulse and the test print run on a worker.
http::Task ePOSHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// Draws the built-in test page and prints it on `p`, waiting for the whole
// print. Safe to call from any thread.
Error printTestPage(const printer::EPrinter& p);

}  // namespace varnel
