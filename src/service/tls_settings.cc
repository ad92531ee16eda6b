/*
 * Turns the environment's TLS variables into TLSSettings, and parses the listen address text into
 * an IP host and a numeric port, or into nothing when the listener is off. Every refusal is a
 * kInvalid error that names the variable and the value.
 */
#include "service/tls_settings.h"

#include <charconv>

#include <fmt/format.h>

#include "base/env.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace varnel {
namespace {

constexpr char kAllIPv4[] = "0.0.0.0";

Error addrError(std::string_view value, std::string_view why) {
  return Error::New(ErrorKind::kInvalid, fmt::format("{} \"{}\": {}", kTLSAddrVariable, value, why));
}

}  // namespace

TLSSettings TLSSettingsFromEnv() {
  return TLSSettings{
      .addr = env::Text(settings::kTLSAddr, kDefaultTLSAddr),
      .certFile = env::Text(settings::kTLSCert),
      .keyFile = env::Text(settings::kTLSKey),
  };
}

Result<std::optional<TLSListenAddr>> ParseTLSAddr(std::string_view value) {
  // Only "off" is taken here, not the other off words of a switch ("0",
  // "no", "false"): those are refused as addresses.
  if (strings::EqualFold(value, "off")) return std::optional<TLSListenAddr>();
  Result<netaddr::HostPort> split = netaddr::SplitHostPort(value);
  if (!split) return Fail(addrError(value, "want host:port, :port or off"));
  TLSListenAddr addr;
  addr.host = split->host.empty() ? kAllIPv4 : split->host;
  if (!netaddr::ParseIP(addr.host)) return Fail(addrError(value, "the host must be an IP address"));
  const std::string& port = split->port;
  // Parsing into a uint16_t refuses "70000" as out of range and refuses a sign; the end check
  // refuses trailing text such as "80x".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), addr.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Fail(addrError(value, "the port must be a number from 0 to 65535"));
  }
  return std::optional<TLSListenAddr>(std::move(addr));
}

}  // namespace varnel
