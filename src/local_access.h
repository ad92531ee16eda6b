// The local-access rule of the configuration routes.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

// True when the request comes from a loopback address.
bool isLocalConfigRequest(const http::Request& r);

// Logs "deny config access from %s" and writes the HTML refusal (403).
void denyConfigAccess(Service& s, http::ResponseWriter& w, const http::Request& r);

}  // namespace varnel
