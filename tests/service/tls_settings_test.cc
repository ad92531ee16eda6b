// The HTTPS listener's address as VARNEL_TLS_ADDR gives it.
#include "service/tls_settings.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace varnel {
namespace {

using testsupport::ScopedEnv;

// One row of the table: the raw VARNEL_TLS_ADDR text, whether ParseTLSAddr should succeed, and on
// success the expected host and port. host is null for "off" and for every failing row, and port
// is then unused.
struct AddrCase {
  const char* value;
  bool ok;
  const char* host;  // nullptr: off
  uint16_t port;
};

TEST(TLSSettings, ListenAddressForms) {
  constexpr AddrCase kCases[] = {
      {":8443", true, "0.0.0.0", 8443},
      {"127.0.0.1:9443", true, "127.0.0.1", 9443},
      {"0.0.0.0:443", true, "0.0.0.0", 443},
      {"[::1]:8443", true, "::1", 8443},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {":65535", true, "0.0.0.0", 65535},
      {"off", true, nullptr, 0},
      {"OFF", true, nullptr, 0},
      {"8443", false, nullptr, 0},
      {"", false, nullptr, 0},
      {":", false, nullptr, 0},
      {":65536", false, nullptr, 0},
      {":-1", false, nullptr, 0},
      {":84a3", false, nullptr, 0},
      {"localhost:8443", false, nullptr, 0},
      {"192.168.1:8443", false, nullptr, 0},
      {"::1:8443", false, nullptr, 0},
      {"offline", false, nullptr, 0},
  };
  for (const AddrCase& c : kCases) {
    // One test runs every row, so the trace tags each failure with its input.
    SCOPED_TRACE(c.value);
    auto got = ParseTLSAddr(c.value);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
      // Every rejection must start with the variable name and the quoted input, for ":65536" the
      // prefix VARNEL_TLS_ADDR ":65536": .
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(std::string("VARNEL_TLS_ADDR \"") + c.value + "\": "));
      continue;
    }
    ASSERT_EQ(got->has_value(), c.host != nullptr);
    if (c.host == nullptr) continue;
    EXPECT_EQ((*got)->host, c.host);
    EXPECT_EQ((*got)->port, c.port);
  }
}

TEST(TLSSettings, EnvironmentWithDefaults) {
  {
    // These ScopedEnv objects end at the closing brace, before the second half sets the same three
    // variables again.
    ScopedEnv addr("VARNEL_TLS_ADDR", std::nullopt);
    ScopedEnv cert("VARNEL_TLS_CERT", "");  // empty counts as unset
    ScopedEnv key("VARNEL_TLS_KEY", std::nullopt);
    TLSSettings defaults = TLSSettingsFromEnv();
    // With nothing usable set, the address falls back to ":8443" and both file paths stay empty.
    EXPECT_EQ(defaults.addr, ":8443");
    EXPECT_EQ(defaults.certFile, "");
    EXPECT_EQ(defaults.keyFile, "");
  }

  ScopedEnv addr("VARNEL_TLS_ADDR", "off");
  ScopedEnv cert("VARNEL_TLS_CERT", "/etc/varnel/cert.pem");
  ScopedEnv key("VARNEL_TLS_KEY", "/etc/varnel/key.pem");
  TLSSettings set = TLSSettingsFromEnv();
  EXPECT_EQ(set.addr, "off");
  EXPECT_EQ(set.certFile, "/etc/varnel/cert.pem");
  EXPECT_EQ(set.keyFile, "/etc/varnel/key.pem");
}

}  // namespace
}  // namespace varnel
