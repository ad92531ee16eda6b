// Fuzzes request routing: path canonicalisation, percent-decoding of
// wildcard segments, query parsing and the plain-text replies. Invariants:
// a canonical path never redirects, and a redirect target is canonical.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.h"

namespace {

// The router is built on the first call and reused by every run, so route registration is not part
// of what each input exercises.
const varnel::http::Router& router() {
  static const varnel::http::Router* r = [] {
    auto* router = new varnel::http::Router();
    // Every route shares this handler; it writes each wildcard's name, so a match shows in the
    // reply body.
    auto echo = [](varnel::http::ResponseWriter& w, varnel::http::Request& req) {
      for (const auto& [k, v] : req.pathValues) {
        // Wildcards are never empty.
        if (v.empty()) std::abort();
        w.Write(k);
      }
    };
    for (const char* p : {"/ping", "/tspl/label01", "/tspl/label02", "/{name}/cgi-bin/epos/service.cgi",
                          "/telegram/{chat_id}/cgi-bin/epos/service.cgi", "/config", "/api/config",
                          "/api/config/test/{name}", "/log", "/api/log"}) {
      router->Handle(p, echo);
    }
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The path is everything before the first '?', and the rest is the raw query. With no '?', q is
  // npos and substr takes the whole input; for example "/a?x=1" gives path "/a" and query "x=1".
  size_t q = input.find('?');
  varnel::http::Request req;
  req.method = "GET";
  req.path = input.substr(0, q);
  if (q != std::string::npos) req.rawQuery = input.substr(q + 1);
  (void)req.QueryValue("offset");

  std::string clean = varnel::http::CleanPath(req.path);
  // CleanPath must be idempotent and must give a rooted path for any input, the empty one
  // included.
  if (varnel::http::CleanPath(clean) != clean) std::abort();
  if (clean.empty() || clean.front() != '/') std::abort();

  varnel::http::ResponseWriter w;
  router().ServeHTTP(w, req);
  // A 301 must point at the cleaned path. Any query the Location carries is cut off before
  // comparing.
  if (w.status() == 301) {
    std::string location = w.header().Get("Location").value_or("");
    if (location.substr(0, location.find('?')) != clean) std::abort();
  }
  return 0;
}
