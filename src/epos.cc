/*
 * Holds the ePOS endpoint's CORS headers and XML success reply; its handler answers 501.
 */
#include "epos.h"

#include "varnel.h"

namespace varnel {

// Lets a page from any origin send a preflighted POST with its own Content-Type.
void setEposCORSHeaders(http::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
}

void writeEposSuccess(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(200);
  w.Write(kEposSuccessBody);
}

void ePOSHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

// Placeholder until the test page image lands.
Error printTestPage(const printer::EPrinter&) { return Error::New("test page not implemented"); }

}  // namespace varnel
