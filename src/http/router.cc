/*
 * Matches a request's path against the registered patterns segment by segment. Resolve first
 * redirects any path that CleanPath would change, then percent-decodes each segment. Among
 * patterns with the same segment count whose literal segments all match, it picks the one with the
 * most literals, and the earliest registered wins a tie. Wildcards '{name}' match any non-empty
 * decoded segment and are copied into the request's pathValues. ServeHTTP runs the chosen handler,
 * or writes the redirect, 400 or 404 reply.
 */
#include "http/router.h"

namespace varnel::http {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // One leading slash is dropped and empty segments are kept: '/a//b/' gives 'a', '', 'b', '', and
  // '/' gives one empty segment.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool isWildcard(std::string_view seg) {
  // Braces around nothing, '{}', count as a literal.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

// Example: 'a/./b/../c/' becomes '/a/c/'. A slash is prefixed, '.' and empty segments are dropped,
// '..' removes the last kept segment (or nothing at the root), and the trailing slash stays.
std::string CleanPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::vector<std::string_view> kept;
  for (std::string_view seg : splitSegments(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // push_back rather than assigning "/": g++ 12 takes the assignment's
  // inlined copy for an overlapping one (-Wrestrict) at -O2.
  if (out.empty()) out.push_back('/');
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  for (std::string_view seg : splitSegments(pattern)) route.segments.emplace_back(seg);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

Router::Match Router::Resolve(Request& r) const {
  Match m;
  // Cleaning works on the still-encoded path, so '%2E%2E' is not taken as '..' here. It decodes
  // later into a literal '..' segment.
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    m.kind = Match::kRedirect;
    m.location = clean;
    if (!r.rawQuery.empty()) m.location += "?" + r.rawQuery;
    return m;
  }
  std::vector<std::string> decoded;
  for (std::string_view seg : splitSegments(r.path)) {
    auto d = PercentDecode(seg);
    if (!d) {
      m.kind = Match::kBadRequest;
      return m;
    }
    decoded.push_back(std::move(*d));
  }
  const Route* best = nullptr;
  // Starting at -1 lets a pattern made only of wildcards win; the strict '>' keeps the earlier
  // route on a tie. Example: for '/jobs/42', '/jobs/{id}' (one literal) beats '/{a}/{b}' (none).
  int bestLiterals = -1;
  for (const Route& route : routes_) {
    if (route.segments.size() != decoded.size()) continue;
    bool ok = true;
    int literals = 0;
    for (size_t i = 0; i < decoded.size() && ok; ++i) {
      if (isWildcard(route.segments[i])) {
        ok = !decoded[i].empty();
      } else {
        ok = route.segments[i] == decoded[i];
        ++literals;
      }
    }
    if (ok && literals > bestLiterals) {
      best = &route;
      bestLiterals = literals;
    }
  }
  // No match: m keeps the kind it was built with, and WriteMiss answers every kind other than
  // redirect and bad request with 404.
  if (best == nullptr) return m;
  // Filled only for a found route, with wildcard names stripped of their braces.
  r.pathValues.clear();
  for (size_t i = 0; i < decoded.size(); ++i) {
    const std::string& seg = best->segments[i];
    if (isWildcard(seg)) r.pathValues[seg.substr(1, seg.size() - 2)] = decoded[i];
  }
  m.kind = Match::kFound;
  m.route = best;
  return m;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& route : routes_) out.push_back(route.pattern);
  return out;
}

void Router::WriteMiss(const Match& m, ResponseWriter& w) {
  switch (m.kind) {
    case Match::kRedirect:
      w.Header().Set("Location", m.location);
      w.WriteHeader(301);
      break;
    case Match::kBadRequest:
      Error(w, "400 Bad Request", 400);
      break;
    default:
      Error(w, "404 page not found", 404);
  }
}

Task Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Match m = Resolve(r);
  if (m.kind != Match::kFound) {
    WriteMiss(m, w);
    // The reply is already written, so a default-constructed Task is returned and no handler runs.
    return Task();
  }
  return m.route->handler(w, r);
}

}  // namespace varnel::http
