/*
 * Decides whether a request may reach the configuration routes, and writes the refusals.
 * allowConfigRequest needs two things: a loopback remote address (isLocalConfigRequest) and Host
 * and Origin headers that name this machine (hasLocalHostHeaders). The header check parses Host
 * with parseAuthority and Origin with parseOrigin, then compares the two Authority values by host
 * and port. serveLocalPage applies the rule and falls back to denyConfigAccess, which logs each
 * refusal.
 */
#include "routes/local_access.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "base/netaddr.h"
#include "routes/pages.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr int kHTTPDefaultPort = 80;
constexpr int kHTTPSDefaultPort = 443;
constexpr int kMaxPort = 65535;

// Each byte goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host (lower case, IPv6 without brackets) and port of an authority.
struct Authority {
  std::string host;
  int port = 0;
  bool operator==(const Authority&) const = default;
};

std::optional<int> parsePort(std::string_view s) {
  // A longer string cannot be a port of at most 65535, so it fails before parsing.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // Trailing characters fail, so "80x" is refused, and so is "70000" for being above 65535. "8080"
  // gives 8080.
  if (ec != std::errc() || end != s.data() + s.size() || port > kMaxPort) return std::nullopt;
  return port;
}

// Parses "host", "host:port", "[v6]" or "[v6]:port"; anything else (an
// unbracketed IPv6 address, a path, user info, an empty host) fails.
std::optional<Authority> parseAuthority(std::string_view a, int defaultPort) {
  std::string_view host;
  std::string_view rest;
  // Bracketed form: "[::1]:8080" gives host "::1" and rest ":8080".
  if (!a.empty() && a[0] == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = a.substr(1, end - 1);
    rest = a.substr(end + 1);
  } else {
    // The first colon splits, so an unbracketed "::1" gives an empty host and fails below. "h:1:2"
    // gives the port text "1:2", which parsePort refuses.
    size_t colon = a.find(':');
    host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  // These characters keep a path, query, fragment, user info or stray bracket out of the host, so
  // "user@host" fails.
  if (host.empty() || host.find_first_of("/?#@[] \t") != std::string_view::npos) return std::nullopt;
  int port = defaultPort;
  if (!rest.empty()) {
    // Text after the closing bracket must start a port, so "[::1]x" fails.
    if (rest[0] != ':') return std::nullopt;
    auto p = parsePort(rest.substr(1));
    if (!p) return std::nullopt;
    port = *p;
  }
  // The host is lower-cased so that comparisons with "localhost" and the host name ignore case.
  return Authority{lower(host), port};
}

// "http://host[:port]" or "https://host[:port]", as browsers send Origin.
std::optional<Authority> parseOrigin(std::string_view origin) {
  constexpr std::string_view kHTTP = "http://", kHTTPS = "https://";
  std::string scheme = lower(origin.substr(0, origin.find(':')));
  if (scheme == "http" && origin.size() > kHTTP.size()) {
    return parseAuthority(origin.substr(kHTTP.size()), kHTTPDefaultPort);
  }
  if (scheme == "https" && origin.size() > kHTTPS.size()) {
    return parseAuthority(origin.substr(kHTTPS.size()), kHTTPSDefaultPort);
  }
  return std::nullopt;
}

bool namesThisMachine(const std::string& host) {
  if (auto ip = netaddr::ParseIP(host)) return ip->IsLoopback();
  if (host == "localhost") return true;
  std::string own = lower(netaddr::LocalHostName());
  return !own.empty() && host == own;
}

}  // namespace

bool isLocalConfigRequest(const http::Request& r) {
  std::string host = r.remoteAddr;
  // SplitHostPort strips the port; when it does not split, the whole remoteAddr is tried as a bare
  // address.
  if (auto hp = netaddr::SplitHostPort(r.remoteAddr)) host = std::move(hp->host);
  auto ip = netaddr::ParseIP(host);
  // A remote address that does not parse is refused.
  return ip && ip->IsLoopback();
}

bool hasLocalHostHeaders(const http::Request& r) {
  // A Host without a port names the default port of the connection's
  // scheme: 443 on the HTTPS listener, 80 on the plain one. An Origin
  // carries its own scheme.
  auto hostHeader = r.header.Get("Host");
  // A request without a Host header is refused.
  if (!hostHeader) return false;
  auto host = parseAuthority(*hostHeader, r.tls ? kHTTPSDefaultPort : kHTTPDefaultPort);
  if (!host || !namesThisMachine(host->host)) return false;
  if (auto originHeader = r.header.Get("Origin")) {
    auto origin = parseOrigin(*originHeader);
    if (!origin || *origin != *host) return false;
  }
  return true;
}

bool allowConfigRequest(const http::Request& r) {
  // The remote address is checked first, so the headers are parsed only for loopback peers.
  return isLocalConfigRequest(r) && hasLocalHostHeaders(r);
}

void denyConfigAccess(Service& s, http::ResponseWriter& w, const http::Request& r) {
  // The log holds remoteAddr as the connection gave it, port included.
  s.Log().logWarnf("deny config access from {}", r.remoteAddr);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(403);
  w.WriteStatic(kDenyPage);
}

void denyConfigAPIAccess(Service& s, http::ResponseWriter& w, const http::Request& r) {
  s.Log().logWarnf("deny config api access from {}", r.remoteAddr);
  http::Error(w, "Forbidden", 403);
}

void serveLocalPage(Service& s, http::ResponseWriter& w, const http::Request& r, std::string_view page) {
  // The same check holds for every method, and a refusal is the HTML deny page with 403.
  if (!allowConfigRequest(r)) {
    denyConfigAccess(s, w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.WriteStatic(page);
}

}  // namespace varnel
