// The printer ping endpoint "/ping": checks that every printer of the
// registry accepts a connection. Open to every client, with cross-origin
// headers on every reply.
#pragma once

#include <memory>

#include "base/error.h"
#include "http/http.h"
#include "printer/eprinter.h"

namespace varnel {

class Service;

// Answers refusals and an empty registry on the I/O thread and pings on a
// worker. The request body is never read.
http::Task PrinterPingHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// Sets the three cross-origin headers carried by every reply of "/ping".
void writePingHeaders(http::ResponseWriter& w);

// The success reply: 200, text/plain, "pong".
void writePingResponse(http::ResponseWriter& w);

// Pings each distinct printer address of a copy of the registry once, one
// after another, without holding a lock; the first failure ends the walk
// and is returned.
Error pingRegisteredPrinters(Service& s);
// The same walk over a given copy of the registry. Fails at once, without
// blocking, for a missing or empty one.
Error pingPrinters(const std::shared_ptr<const printer::PrinterMap>& printers);

}  // namespace varnel
