// The local-access rule of the configuration routes ("/config",
// "/api/config", "/api/config/test/{name}") and its two refusals.
#pragma once

#include <string_view>

#include "http/http.h"

namespace varnel {

class Service;

// True when the request comes from a loopback address (127.0.0.0/8, its
// IPv4-mapped form, or ::1), judged on the connection's remote address only.
bool isLocalConfigRequest(const http::Request& r);

// True when the Host header names this machine (a loopback address,
// "localhost" or this machine's host name, any port) and an Origin header,
// when there is one, names the same host and port as Host (a Host without a
// port means 443 on the HTTPS listener, 80 on the plain one). This keeps a
// page from another site, opened in a browser on this machine, from
// reaching the configuration routes through the browser (forged form posts,
// DNS rebinding).
bool hasLocalHostHeaders(const http::Request& r);

// The whole admission rule of the configuration routes: both of the above.
bool allowConfigRequest(const http::Request& r);

// Serves an HTML page (any method) to local clients, the refusal page to
// everyone else.
void serveLocalPage(Service& s, http::ResponseWriter& w, const http::Request& r, std::string_view page);

// Logs "deny config access from %s" and writes the HTML refusal page (403).
void denyConfigAccess(Service& s, http::ResponseWriter& w, const http::Request& r);

// Logs "deny config api access from %s" and writes 403 "Forbidden" as a
// plain-text error reply.
void denyConfigAPIAccess(Service& s, http::ResponseWriter& w, const http::Request& r);

}  // namespace varnel
