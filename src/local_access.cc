/*
 * Treats no request as local and answers every refusal with 403 Forbidden.
 */
#include "local_access.h"

#include "varnel.h"

namespace varnel {

bool isLocalConfigRequest(const http::Request&) { return false; }

void denyConfigAccess(Service&, http::ResponseWriter& w, const http::Request&) {
  http::Error(w, "Forbidden", 403);
}

}  // namespace varnel
