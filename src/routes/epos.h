// The ePOS-Print printer endpoint: receipts, drawer pulses and test prints
// that tills send to "/{name}/cgi-bin/epos/service.cgi".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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
// The preflight allows the headers the tills' SDK sends with every request.
inline constexpr CORSRoute kEposCORS{"POST, OPTIONS", {"POST"}, "Method not allowed",
                                     "Content-Type, If-Modified-Since, SOAPAction"};

// How old a printer's known state may be to answer a status request from
// it without connecting: tills poll every few seconds, and a printer takes
// one connection at a time.
inline constexpr auto kStatusFresh = std::chrono::seconds(3);

// True for an ePOS-Print document (at most 4 KiB) whose epos-print
// element holds no command (no child element): the SDK's connect probe and
// status monitor.
bool isStatusDocument(std::string_view body);

// The ePOS-Print response as the SDK reads it: 200, "text/xml;
// charset=utf-8", a SOAP envelope holding <response success=... code=...
// status=... battery="0"/> in the epos-print namespace.
void writeEposResponse(http::ResponseWriter& w, bool success, std::string_view code, uint32_t status);

// Sets the three cross-origin headers every ePOS-Print reply carries.
void setEposCORSHeaders(http::ResponseWriter& w);

// Sends the ePOS-Print success reply: 200, "application/xml", kEposSuccessBody.
void writeEposSuccess(http::ResponseWriter& w);

// Handles route "/{name}/cgi-bin/epos/service.cgi". An accepted image is
// answered once the printer's connection is open and printed afterwards on
// a background thread that owns the connection; one the printer reports it
// cannot print (paper end, cover open) is answered with an ePOS-Print
// failure and recorded as failed. A status document is answered from the
// printer's state (fresh on the board, or asked on a connection of its
// own). Refusals, bodies that fail to read or decode and fresh states are
// answered on the I/O thread; the dial, the drawer pulse, the test print and
// a status probe run on a worker.
http::Task ePOSHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// Draws the built-in test page and prints it on `p`, waiting for the whole
// print. Safe to call from any thread.
Error printTestPage(const printer::EPrinter& p);

}  // namespace varnel
