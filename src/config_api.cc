/*
 * Each of the three handlers answers every request with a 501 Not implemented error and leaves the
 * service untouched.
 */
#include "config_api.h"

#include "varnel.h"

namespace varnel {

void configPageHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

void configAPIHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

void testPrintAPIHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace varnel
