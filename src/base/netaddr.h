// IP address parsing and host/port splitting: the small pieces of address
// handling that the local-access rule and the configuration API share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::netaddr {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so both spellings compare equal.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  // True for 127.0.0.0/8 (plain or IPv4-mapped) and for ::1.
  bool IsLoopback() const;
  // True when the address is IPv4 or IPv4-mapped.
  bool Is4() const;
};

// Parses an IPv4 address in dotted decimal or an IPv6 address in text form,
// with nothing around it: no port, no brackets, no zone, no blanks.
std::optional<IPAddress> ParseIP(std::string_view text);

struct HostPort {
  std::string host;  // an IPv6 host without its brackets
  std::string port;
};

// Splits "host:port", "[v6host]:port" or "[v6host%zone]:port" into host and
// port. Fails (kInvalid) on a missing port, too many colons, a missing
// bracket or a stray bracket. The port is not checked to be numeric.
Result<HostPort> SplitHostPort(std::string_view hostport);

// Joins host and port, putting a host that holds a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// This machine's host name, or empty when it cannot be read.
std::string LocalHostName();

// The IPv4 addresses of this machine's interfaces ("127.0.0.1",
// "192.168.1.20"), each once, in byte order; interfaces that are down count.
Result<std::vector<std::string>> LocalIPv4Addresses();

}  // namespace varnel::netaddr
