// The HTTPS listener's settings: where it listens and which certificate it
// shows, as the environment gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/settings.h"

namespace varnel {

// The listen address: "host:port" with an IP host, ":port" for all IPv4
// interfaces, or "off".
inline constexpr const char* kTLSAddrVariable = settings::kTLSAddr.name;
// The operator's certificate (PEM, chain certificates may follow it) and
// its private key (PEM, unencrypted). Both or neither.
inline constexpr const char* kTLSCertVariable = settings::kTLSCert.name;
inline constexpr const char* kTLSKeyVariable = settings::kTLSKey.name;

inline constexpr std::string_view kDefaultTLSAddr = settings::kTLSAddr.defaultText;

struct TLSSettings {
  std::string addr{kDefaultTLSAddr};  // as VARNEL_TLS_ADDR spells it
  std::string certFile{};              // empty: not set
  std::string keyFile{};               // empty: not set
};

// The settings from VARNEL_TLS_ADDR, VARNEL_TLS_CERT and VARNEL_TLS_KEY; a
// variable that is unset or empty takes its default (":8443", no file).
TLSSettings TLSSettingsFromEnv();

struct TLSListenAddr {
  std::string host;  // an IP address; an IPv6 one without brackets
  uint16_t port = 0;
};

// Parses a listen address: ":8443" gives 0.0.0.0:8443, "127.0.0.1:8443"
// and "[::1]:8443" name one address, "off" (any case) gives nullopt. Port 0
// picks a free port. Anything else fails with kInvalid.
Result<std::optional<TLSListenAddr>> ParseTLSAddr(std::string_view value);

}  // namespace varnel
