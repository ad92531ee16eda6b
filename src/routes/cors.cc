/*
 * Writes the cross-origin headers of the till-facing routes and answers a preflight or an unserved
 * method before the route's own handler runs.
 */
#include "routes/cors.h"

#include <algorithm>
#include <string>

namespace varnel {

void setCORSHeaders(http::ResponseWriter& w, std::string_view allowMethods) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", std::string(allowMethods));
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
}

// Headers are set first so the 200 preflight and the 405 both carry them. OPTIONS is answered even
// when `serves` omits it. An empty method is refused explicitly, since unused empty entries of
// `serves` would otherwise match it.
bool answerCORSPreamble(http::ResponseWriter& w, const http::Request& r, const CORSRoute& route) {
  setCORSHeaders(w, route.allowMethods);
  if (r.method == "OPTIONS") {
    if (!route.preflightAllowHeaders.empty()) {
      w.Header().Set("Access-Control-Allow-Headers", std::string(route.preflightAllowHeaders));
    }
    w.Header().Set("Access-Control-Allow-Private-Network", "true");
    w.WriteHeader(200);
    return true;
  }
  if (r.method.empty() || std::find(route.serves.begin(), route.serves.end(), r.method) == route.serves.end()) {
    http::Error(w, route.methodNotAllowed, 405);
    return true;
  }
  return false;
}

}  // namespace varnel
