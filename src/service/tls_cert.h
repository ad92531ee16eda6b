// The certificate of the HTTPS listener: the operator's PEM files, or an
// ECDSA P-256 certificate that varnel signs itself and keeps in a folder
// (tls/ beside config.json) across restarts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/tls_settings.h"

namespace varnel {

// The folder of the self-signed certificate, beside config.json.
inline constexpr char kTLSFolder[] = "tls";

// Renewal point and lifetime of the self-signed certificate. 825 days is
// the longest some till browsers accept from any issuer.
inline constexpr auto kCertLifetime = std::chrono::days(825);
inline constexpr auto kCertRenewBefore = std::chrono::days(30);

struct TLSCertificate {
  std::string certPEM;  // the certificate, then any chain certificates
  std::string keyPEM;   // its private key
  std::string path;     // the file the certificate was read from or written to
  // SHA-256 of the (first) certificate's DER form, "AB:CD:...:EF".
  std::string fingerprint;
  // The certificate's subjectAltName entries: DNS names and IP addresses.
  std::vector<std::string> names;
  // Why the certificate was made at this call ("no certificate yet",
  // "it does not name 192.168.1.20"); empty when it was loaded as it was.
  std::string madeBecause;
};

// What the self-signed certificate must name besides localhost and
// 127.0.0.1. Tests give their own.
struct MachineNames {
  std::string hostName;                // skipped when empty or not a DNS name
  std::vector<std::string> addresses;  // IPv4 addresses in dotted form
};

// The names a self-signed certificate for `machine` carries: "localhost",
// the host name (lower case), "127.0.0.1", then the addresses, each once.
std::vector<std::string> RequiredNames(const MachineNames& machine);

// The self-signed certificate kept in `dir` (cert.pem, key.pem). It is kept
// while it matches its key, names every name RequiredNames gives and is
// valid at `now` for more than kCertRenewBefore; otherwise a new one is
// signed (with the kept key when that is a usable P-256 key) and both files
// are replaced. `dir` is made with mode 0700 and key.pem has mode 0600.
Result<TLSCertificate> LoadOrMakeCertificate(const std::string& dir, const MachineNames& machine,
                                             std::chrono::system_clock::time_point now);

// The operator's certificate and key. Fails when a file cannot be read or
// parsed, or the key does not belong to the certificate.
Result<TLSCertificate> LoadOperatorCertificate(const std::string& certFile, const std::string& keyFile);

// The certificate that `settings` choose: the operator's files when both
// are set, an error when only one is, else the self-signed certificate in
// `dir` for this machine's host name and interface addresses.
Result<TLSCertificate> LoadTLSCertificate(const TLSSettings& settings, const std::string& dir);

}  // namespace varnel
