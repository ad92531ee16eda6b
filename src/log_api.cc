/*
 * Both handlers answer every request with 501 Not implemented, using neither the service nor the
 * request.
 */
#include "log_api.h"

#include "varnel.h"

namespace varnel {

void logPageHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

void logAPIHandler(Service&, http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace varnel
