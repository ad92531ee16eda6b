// The local-access rule of the configuration routes: the remote-address
// check, the Host/Origin check, and the address helpers beneath them.
#include "routes/local_access.h"

#include <gtest/gtest.h>

#include "base/netaddr.h"

namespace varnel {
namespace {

// Builds a GET that sets only remoteAddr and no Host, so the address helpers are judged on the
// address alone.
http::Request requestFrom(std::string remoteAddr) {
  http::Request r;
  r.method = "GET";
  r.remoteAddr = std::move(remoteAddr);
  return r;
}

struct AddrCase {
  const char* remoteAddr;
  bool local;
};

// Any 127/8 address, ::1, and IPv4-mapped loopback count as local, with or without a port.
// Private, link-local, unspecified, zoned, named, padded and shortened forms do not. The host is
// parsed as a strict literal, so even "localhost" is refused here.
TEST(LocalAccess, OnlyLoopbackRemoteAddressesAreLocal) {
  constexpr AddrCase kCases[] = {
      {"127.0.0.1:50123", true},
      {"127.10.20.30:80", true},
      {"127.255.255.255:1", true},
      {"[::1]:40000", true},
      {"[::ffff:127.0.0.1]:40000", true},
      {"[::ffff:127.9.9.9]:1", true},
      {"127.0.0.1", true},  // no port: the whole text is the host
      {"::1", true},
      {"192.168.1.20:50123", false},
      {"10.0.0.5:1", false},
      {"172.16.0.1:80", false},
      {"128.0.0.1:80", false},
      {"0.0.0.0:80", false},
      {"[fe80::1]:1234", false},
      {"[fe80::1%eth0]:1234", false},
      {"[::1%lo]:1234", false},  // a zone never parses, even on ::1
      {"[fd00::1]:1", false},
      {"[::]:1", false},
      {"[::2]:1", false},
      {"[::ffff:10.0.0.1]:1", false},
      {"localhost:80", false},
      {"not an address", false},
      {"", false},
      {" 127.0.0.1:80", false},
      {"127.0.0.1 :80", false},
      {"127.1:80", false},  // shortened IPv4 forms are not dotted decimal
  };
  for (const AddrCase& c : kCases) {
    SCOPED_TRACE(c.remoteAddr);
    EXPECT_EQ(isLocalConfigRequest(requestFrom(c.remoteAddr)), c.local);
  }
}

TEST(LocalAccess, ForwardingHeadersDoNotMakeARequestLocal) {
  http::Request r = requestFrom("192.168.1.20:50123");
  r.header.Set("X-Forwarded-For", "127.0.0.1");
  r.header.Set("X-Real-IP", "127.0.0.1");
  r.header.Set("Forwarded", "for=127.0.0.1");
  r.header.Set("Host", "127.0.0.1:8069");
  EXPECT_FALSE(isLocalConfigRequest(r));
  EXPECT_FALSE(allowConfigRequest(r));
}

// A null host or origin leaves that header unset, which differs from an empty value; both are
// refused for Host, but an empty Origin is refused while an absent one is allowed.
struct HeaderCase {
  const char* name;
  const char* host;    // nullptr: no Host header
  const char* origin;  // nullptr: no Origin header
  bool allowed;
  bool tls = false;  // over the HTTPS listener
};

TEST(LocalAccess, HostMustNameThisMachineAndOriginMustMatchHost) {
  const std::string own = netaddr::LocalHostName();
  // The own-name case is only meaningful if the lookup returned a name.
  ASSERT_FALSE(own.empty());
  const std::string ownHost = own + ":8069";
  const HeaderCase kCases[] = {
      {"loopback v4 with port", "127.0.0.1:8069", nullptr, true},
      {"loopback v4 without port", "127.0.0.1", nullptr, true},
      {"any 127/8 address", "127.3.4.5:1", nullptr, true},
      {"loopback v6", "[::1]:8069", nullptr, true},
      {"loopback v6 without port", "[::1]", nullptr, true},
      {"localhost", "localhost:8069", nullptr, true},
      {"localhost in capitals", "LocalHost:8069", nullptr, true},
      {"own host name", ownHost.c_str(), nullptr, true},
      {"same origin", "127.0.0.1:8069", "http://127.0.0.1:8069", true},
      {"same origin, localhost", "localhost:8069", "http://localhost:8069", true},
      {"same origin, v6", "[::1]:8069", "http://[::1]:8069", true},
      {"origin default port", "localhost", "http://localhost", true},
      {"origin explicit default port", "localhost", "http://localhost:80", true},
      {"no Host header", nullptr, nullptr, false},
      {"empty Host", "", nullptr, false},
      {"foreign name (DNS rebinding)", "evil.example:8069", nullptr, false},
      {"name that only starts like localhost", "localhost.evil.example:8069", nullptr, false},
      {"private address", "192.168.1.5:8069", nullptr, false},
      {"unspecified address", "0.0.0.0:8069", nullptr, false},
      {"zoned v6", "[::1%25lo]:8069", nullptr, false},
      {"unbracketed v6", "::1", nullptr, false},
      {"port not a number", "127.0.0.1:http", nullptr, false},
      {"port out of range", "127.0.0.1:65536", nullptr, false},
      {"empty port", "127.0.0.1:", nullptr, false},
      {"user info", "a@127.0.0.1:8069", nullptr, false},
      {"foreign origin", "127.0.0.1:8069", "https://evil.example", false},
      {"origin on another port", "127.0.0.1:8069", "http://127.0.0.1:8070", false},
      {"origin on another loopback host", "127.0.0.1:8069", "http://localhost:8069", false},
      {"https origin default port differs", "localhost", "https://localhost", false},
      {"null origin", "127.0.0.1:8069", "null", false},
      {"empty origin", "127.0.0.1:8069", "", false},
      {"origin with a path", "127.0.0.1:8069", "http://127.0.0.1:8069/config", false},
      {"origin of another scheme", "127.0.0.1:8069", "file://127.0.0.1:8069", false},
      {"https: same origin", "127.0.0.1:8443", "https://127.0.0.1:8443", true, true},
      {"https: Host without port means 443", "localhost", "https://localhost", true, true},
      {"https: explicit 443", "localhost:443", "https://localhost", true, true},
      {"https: http origin default port differs", "localhost", "http://localhost", false, true},
      {"https: foreign origin", "127.0.0.1:8443", "https://evil.example:8443", false, true},
      {"https: foreign name", "evil.example:8443", "https://evil.example:8443", false, true},
  };
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The remote address is always loopback, so only the headers decide, and allowConfigRequest
    // must agree with hasLocalHostHeaders.
    http::Request r = requestFrom("127.0.0.1:40000");
    r.tls = c.tls;
    if (c.host) r.header.Set("Host", c.host);
    if (c.origin) r.header.Set("Origin", c.origin);
    EXPECT_EQ(hasLocalHostHeaders(r), c.allowed);
    EXPECT_EQ(allowConfigRequest(r), c.allowed);
  }
}

// ParseIP accepts only a bare literal: no port, brackets, zone, surrounding spaces, names,
// leading-zero octets, or wrong octet counts.
TEST(NetAddr, ParseIPTakesBareAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"192.168.1.50", true},   {"0.0.0.0", true},         {"255.255.255.255", true},
      {"fe80::10", true},       {"::", true},              {"::ffff:1.2.3.4", true},
      {"2001:db8::1", true},    {"192.168.1.50:9100", false}, {" 192.168.1.50", false},
      {"192.168.1.50 ", false}, {"[fe80::10]", false},     {"fe80::10%eth0", false},
      {"256.1.1.1", false},     {"1.2.3", false},          {"printer.local", false},
      {"", false},              {"1.2.3.4.5", false},      {"01.2.3.4", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(netaddr::ParseIP(c.text).has_value(), c.ok);
  }
  // An embedded NUL must not cut the text short into a valid address.
  EXPECT_FALSE(netaddr::ParseIP(std::string_view("1.2.3.4\0x", 9)).has_value());
  // Both spellings of an IPv4 address are the same address.
  EXPECT_EQ(netaddr::ParseIP("127.0.0.1")->bytes, netaddr::ParseIP("::ffff:127.0.0.1")->bytes);
}

// SplitHostPort needs a final port separator. A host containing colons must be bracketed, and the
// closing bracket must sit right before the colon. An empty host or port is accepted.
TEST(NetAddr, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: the split fails
    const char* port;
  };
  constexpr Case kCases[] = {
      {"10.0.0.9:9101", "10.0.0.9", "9101"},
      {"[fe80::10]:9100", "fe80::10", "9100"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {"host:", "host", ""},
      {":80", "", "80"},
      {"10.0.0.9", nullptr, nullptr},
      {"fe80::10", nullptr, nullptr},
      {"[fe80::10]", nullptr, nullptr},
      {"[fe80::10]x:1", nullptr, nullptr},
      {"[fe80::10]:1:2", nullptr, nullptr},
      {"[fe80::10:1", nullptr, nullptr},
      {"a]:1", nullptr, nullptr},
      {"a[b:1", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto hp = netaddr::SplitHostPort(c.text);
    ASSERT_EQ(hp.has_value(), c.host != nullptr);
    if (hp) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      // Every failed split reports the kInvalid kind.
      EXPECT_TRUE(hp.error().Is(ErrorKind::kInvalid));
    }
  }
}

// A host containing colons is bracketed, the reverse of what SplitHostPort strips.
TEST(NetAddr, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(netaddr::JoinHostPort("192.168.1.50", "9100"), "192.168.1.50:9100");
  EXPECT_EQ(netaddr::JoinHostPort("fe80::10", "9100"), "[fe80::10]:9100");
}

}  // namespace
}  // namespace varnel
