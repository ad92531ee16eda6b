#include "service/tls_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/netaddr.h"

namespace varnel {
namespace {

constexpr char kAllIPv4[] = "0.0.0.0";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

Error addrError(std::string_view value, std::string_view why) {
  return Error::New(ErrorKind::kInvalid, fmt::format("{} \"{}\": {}", kTLSAddrVariable, value, why));
}

}  // namespace

TLSSettings TLSSettingsFromEnv() {
  return TLSSettings{
      .addr = envOr(kTLSAddrVariable, kDefaultTLSAddr),
      .certFile = envOr(kTLSCertVariable, ""),
      .keyFile = envOr(kTLSKeyVariable, ""),
  };
}

Result<std::optional<TLSListenAddr>> ParseTLSAddr(std::string_view value) {
  constexpr std::string_view kOff = "off";
  auto sameLetter = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  if (std::ranges::equal(value, kOff, sameLetter)) return std::optional<TLSListenAddr>();
  Result<netaddr::HostPort> split = netaddr::SplitHostPort(value);
  if (!split) return Fail(addrError(value, "want host:port, :port or off"));
  TLSListenAddr addr;
  addr.host = split->host.empty() ? kAllIPv4 : split->host;
  if (!netaddr::ParseIP(addr.host)) return Fail(addrError(value, "the host must be an IP address"));
  const std::string& port = split->port;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), addr.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Fail(addrError(value, "the port must be a number from 0 to 65535"));
  }
  return std::optional<TLSListenAddr>(std::move(addr));
}

}  // namespace varnel
