// Pattern router: whole-path patterns with {name} wildcards over one
// non-empty segment, a 301 to the canonical path, 404 for the rest.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/http.h"

namespace varnel::http {

class Router {
 public:
  // Registers a pattern such as "/{name}/cgi-bin/epos/service.cgi". Every
  // method matches; handlers check the method themselves. The handler
  // starts on the I/O thread (see http.h).
  void Handle(std::string_view pattern, Handler handler);
  // A handler that is a plain function runs to its end on the I/O thread:
  // only for handlers that never block and never read the body.
  template <class F>
    requires std::is_void_v<std::invoke_result_t<F&, ResponseWriter&, Request&>>
  void Handle(std::string_view pattern, F handler) {
    Handle(pattern, Handler([h = std::move(handler)](ResponseWriter& w, Request& r) {
             h(w, r);
             return Task();
           }));
  }

  struct Route {
    std::string pattern;                // as registered
    std::vector<std::string> segments;  // literal text, or "{name}"
    Handler handler;
  };

  // The outcome of routing one request path.
  struct Match {
    enum Kind { kFound, kRedirect, kNotFound, kBadRequest } kind = kNotFound;
    const Route* route = nullptr;
    std::string location;  // for kRedirect: canonical path and query
  };
  // Finds the route for r.path and fills r.pathValues when found.
  Match Resolve(Request& r) const;

  // Routes and runs one request: the handler, a 301, a 400 or the 404.
  Task ServeHTTP(ResponseWriter& w, Request& r) const;
  // Writes the reply of a non-found match (redirect, 400, 404).
  static void WriteMiss(const Match& m, ResponseWriter& w);

  // The registered patterns, in the order they were registered.
  std::vector<std::string> Patterns() const;

 private:
  std::vector<Route> routes_;
};

// The canonical form of a path: no empty, "." or ".." segments, a leading
// slash, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace varnel::http
