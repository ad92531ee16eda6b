/*
 * The ping handler answers every request with 501 Not implemented.
 */
#include "ping_api.h"

#include "varnel.h"

namespace varnel {

void PrinterPingHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace varnel
