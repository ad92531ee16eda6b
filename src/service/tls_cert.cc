/*
 * Supplies the HTTPS listener's certificate and key as PEM text, either from files the operator
 * names or from a self-signed pair kept in a folder. LoadTLSCertificate picks the path: both files
 * set loads and checks the operator's pair, only one set is an error, and neither set gathers the
 * machine's names and calls LoadOrMakeCertificate. That function keeps the stored pair while it is
 * still fit, and otherwise signs a new certificate and rewrites both files. Every result is packed
 * by certificate together with its SHA-256 fingerprint and its subjectAltName entries.
 */
#include "service/tls_cert.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>
#include <string_view>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/netaddr.h"

namespace varnel {
namespace {

constexpr char kCertFileName[] = "cert.pem";
constexpr char kKeyFileName[] = "key.pem";
// Mode 0600 keeps the private key readable and writable only by its owner, while the certificate
// itself stays world-readable at 0644.
constexpr unsigned kCertFileMode = 0644;
constexpr unsigned kKeyFileMode = 0600;
// kCurve is the name that EVP_EC_gen takes, and kCurveGroupName is the name that isP256 compares
// against.
constexpr char kCurve[] = "P-256";
constexpr char kCurveGroupName[] = "prime256v1";  // OpenSSL's name of P-256
// Valid from a little before it was made, for tills whose clocks run behind.
constexpr long kBackdateSeconds = 3600;
// The serial is this many random bytes; signCertificate forces its first byte so that the number
// is positive.
constexpr int kSerialBytes = 16;
// A longer common name is cut to this length, which is the X.509 upper bound for a common name.
constexpr size_t kMaxCommonName = 64;

// Lets a unique_ptr free each OpenSSL object with its own free function, given as the template
// argument. For example, CertPtr calls X509_free on the pointer it holds.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// "what: reason" with OpenSSL's reason for the last failure. Clears the
// thread's error queue, so a later TLS call on it does not see stale errors.
Error opensslError(std::string_view what, ErrorKind kind = ErrorKind::kOther) {
  // The last error in the queue is the one reported. A zero code means the queue is empty, so the
  // reason stays "unknown error".
  unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) reason = text;
  }
  ERR_clear_error();
  return Error::New(kind, fmt::format("{}: {}", what, reason));
}

// Refuses every passphrase prompt: encrypted keys are not supported, and
// OpenSSL would otherwise ask on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// Makes a read-only memory BIO that points at pem's bytes without copying them, so pem must
// outlive the BIO. Both readCert and readKey free the BIO before they return.
BioPtr readBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Returns null when the BIO cannot be made or the text holds no PEM certificate. The parse errors
// stay on the queue for the caller to report or clear.
CertPtr readCert(std::string_view pem) {
  BioPtr bio = readBio(pem);
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
}

KeyPtr readKey(std::string_view pem) {
  BioPtr bio = readBio(pem);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
}

// BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied out before
// the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(opensslError("write certificate"));
  return bioText(bio.get());
}

Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Writes the key unencrypted: no cipher and no passphrase are given.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(opensslError("write key"));
  }
  return bioText(bio.get());
}

// Formats the SHA-256 of the certificate as colon-separated upper-case hex. For example, the bytes
// 0x0a and 0xff give "0A:FF". The result is empty when the digest fails.
std::string fingerprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

// Each character goes through unsigned char because std::tolower is undefined for a negative char
// value.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Four bytes are printed as dotted IPv4 and sixteen as IPv6 text through Boost.Asio. Any other
// length yields an empty string, which altNames skips.
std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  if (n == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (n == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(b, b + n, bytes.begin());
    return boost::asio::ip::address_v6(bytes).to_string();
  }
  return "";
}

// The DNS names (lower case) and IP addresses of the subjectAltName.
std::vector<std::string> altNames(const X509* cert) {
  std::vector<std::string> out;
  // The pointer is null when the certificate has no subjectAltName, and the result is then an
  // empty list.
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string text;
    // Only DNS and IP entries are kept. Other kinds, such as e-mail or URI entries, leave text
    // empty and are dropped.
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      text = lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
      text = ipText(name->d.iPAddress);
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// True only for an EC key whose group is prime256v1. The error queue is cleared afterwards,
// whichever test failed.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  bool ok = EVP_PKEY_is_a(key, "EC") &&
            EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
            std::string_view(group, len) == kCurveGroupName;
  ERR_clear_error();
  return ok;
}

// Accepts 1 to 253 characters drawn from letters, digits, '-', '.' and '_'. The labels and their
// lengths are not checked.
bool isDNSName(std::string_view s) {
  return !s.empty() && s.size() <= 253 && std::ranges::all_of(s, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// Why the kept certificate must be made again, or empty when it may stay.
std::string whyRenew(X509* cert, EVP_PKEY* key, const std::vector<std::string>& required,
                     std::time_t now) {
  // Checks run in this order and the first failure is the reason: the key does not match, the
  // certificate is not yet valid, it expires soon, or a name is missing.
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    return fmt::format("{} does not belong to {}", kKeyFileName, kCertFileName);
  }
  if (X509_cmp_time(X509_get0_notBefore(cert), &now) > 0) return "it is not valid yet";
  // The expiry is compared with now plus kCertRenewBefore. A notAfter no later than that point
  // renews the certificate, and so does a time that X509_cmp_time cannot compare, because it then
  // returns 0.
  std::time_t renewAt = now + std::chrono::seconds(kCertRenewBefore).count();
  if (X509_cmp_time(X509_get0_notAfter(cert), &renewAt) <= 0) {
    return fmt::format("it expires within {} days", kCertRenewBefore.count());
  }
  // Every required name must be present. Extra names in the certificate do not force a renewal.
  std::vector<std::string> names = altNames(cert);
  std::vector<std::string> missing;
  for (const std::string& want : required) {
    if (std::ranges::find(names, want) == names.end()) missing.push_back(want);
  }
  if (!missing.empty()) return fmt::format("it does not name {}", fmt::join(missing, ", "));
  return "";
}

// Builds an extension from its configuration text, for example "critical,CA:FALSE". The
// certificate is both issuer and subject in the context because it signs itself.
Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return opensslError("add certificate extension");
  return Error();
}

// Each name becomes an IP entry when netaddr::ParseIP accepts it and a DNS entry otherwise. Every
// entry that is pushed is owned by gens and freed along with it.
Error addAltNames(X509* cert, const std::vector<std::string>& names) {
  NamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return opensslError("make subjectAltName");
  for (const std::string& text : names) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) return opensslError("make subjectAltName");
    if (netaddr::ParseIP(text)) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.c_str());
      if (ip == nullptr) {
        // The entry is not yet in gens, so it is freed here to avoid leaking it.
        GENERAL_NAME_free(name);
        return opensslError(fmt::format("encode address {}", text));
      }
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(name);
        return opensslError(fmt::format("encode name {}", text));
      }
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
    // When the push fails, gens does not own the entry, so it is freed here.
    if (sk_GENERAL_NAME_push(gens.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return opensslError("make subjectAltName");
    }
  }
  // The "add1" call stores an encoded copy in the certificate, so gens is still freed by its
  // NamesPtr afterwards.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("add subjectAltName");
  }
  return Error();
}

// A self-signed server certificate for `names`, valid from an hour before
// `now` for kCertLifetime.
Result<CertPtr> signCertificate(EVP_PKEY* key, const std::vector<std::string>& names,
                                const std::string& hostName, std::time_t now) {
  CertPtr cert(X509_new());
  if (!cert) return Fail(opensslError("new certificate"));
  unsigned char serial[kSerialBytes];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(opensslError("random serial"));
  // The first byte is forced into the range 0x01 to 0x7f, so the number is positive and does not
  // start with a zero byte. For example, 0xff becomes 0x7f and 0x00 becomes 0x01.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);  // positive, full length
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(opensslError("set serial"));
  }
  // For example, the host name "pos" gives "varnel pos", and an empty host name gives just
  // "varnel".
  std::string commonName = hostName.empty() ? "varnel" : fmt::format("varnel {}", hostName);
  commonName.resize(std::min(commonName.size(), kMaxCommonName));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // notBefore is set kBackdateSeconds before now. notAfter is now plus kCertLifetime, whose count
  // is passed as days. The issuer is set to the subject because the certificate is self-signed.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kCertLifetime.count()), 0,
                             &now) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1;
  if (!ok) return Fail(opensslError("fill certificate"));
  // A server certificate, not a CA: some browsers refuse a CA certificate
  // that a server presents as its own.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error err = addExtension(cert.get(), nid, value); !err.ok()) return Fail(err);
  }
  if (Error err = addAltNames(cert.get(), names); !err.ok()) return Fail(err);
  // The signature comes last because it covers only the fields and extensions that exist when it
  // is made.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return Fail(opensslError("sign certificate"));
  return cert;
}

// The result of a load: `cert` is the (first) certificate of certPEM, decoded.
TLSCertificate certificate(const X509* cert, std::string certPEM, std::string keyPEM, std::string path,
                           std::string madeBecause) {
  return TLSCertificate{.certPEM = std::move(certPEM),
                        .keyPEM = std::move(keyPEM),
                        .path = std::move(path),
                        .fingerprint = fingerprint(cert),
                        .names = altNames(cert),
                        .madeBecause = std::move(madeBecause)};
}

}  // namespace

std::vector<std::string> RequiredNames(const MachineNames& machine) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  };
  add("localhost");
  std::string host = lower(machine.hostName);
  if (isDNSName(host) && !netaddr::ParseIP(host)) add(host);
  add("127.0.0.1");
  for (const std::string& a : machine.addresses) {
    if (auto ip = netaddr::ParseIP(a); ip && ip->Is4()) add(a);
  }
  return names;
}

Result<TLSCertificate> LoadOrMakeCertificate(const std::string& dir, const MachineNames& machine,
                                             std::chrono::system_clock::time_point now) {
  const std::string certPath = fmt::format("{}/{}", dir, kCertFileName);
  const std::string keyPath = fmt::format("{}/{}", dir, kKeyFileName);
  // The folder is made first so that a new pair can always be written into it.
  if (Error err = file::MakePrivateDir(dir); !err.ok()) return Fail(Error::Wrap("certificate folder", err));
  const std::vector<std::string> required = RequiredNames(machine);
  const std::time_t nowT = std::chrono::system_clock::to_time_t(now);

  // Both files are read before either is judged. The reason then names the first problem in this
  // order: the certificate file, its content, the key file, the key's content, and finally
  // whyRenew.
  Result<std::string> certText = file::ReadFile(certPath);
  Result<std::string> keyText = file::ReadFile(keyPath);
  KeyPtr key = keyText ? readKey(*keyText) : nullptr;
  CertPtr cert = certText ? readCert(*certText) : nullptr;
  // Drops the errors that a failed PEM parse left, so a later opensslError or TLS call on this
  // thread does not see them.
  ERR_clear_error();
  std::string reason;
  if (!certText) {
    reason = certText.error().Is(ErrorKind::kNotFound) ? "no certificate yet" : certText.error().message();
  } else if (!cert) {
    reason = fmt::format("{} holds no certificate", kCertFileName);
  } else if (!keyText) {
    reason = keyText.error().message();
  } else if (!key) {
    reason = fmt::format("{} holds no private key", kKeyFileName);
  } else {
    reason = whyRenew(cert.get(), key.get(), required, nowT);
  }
  // The stored pair is kept, its texts are returned exactly as read, and madeBecause is left
  // empty.
  if (reason.empty()) {
    return certificate(cert.get(), std::move(*certText), std::move(*keyText), certPath, "");
  }

  // Keep a usable key, so the key's pin (SPKI hash) outlives the certificate.
  if (!key || !isP256(key.get())) {
    // A missing key, or one that is not on P-256, is replaced by a fresh P-256 key.
    key.reset(EVP_EC_gen(kCurve));
    if (!key) return Fail(opensslError("generate key"));
  }
  // The new certificate is signed for exactly the required names, so the next start's whyRenew
  // finds none missing.
  Result<CertPtr> made = signCertificate(key.get(), required, machine.hostName, nowT);
  if (!made) return Fail(made.error());
  // Both PEM texts are built before any file is written, so an encoding failure leaves the old
  // files untouched.
  Result<std::string> newKey = keyPEM(key.get());
  if (!newKey) return Fail(newKey.error());
  Result<std::string> newCert = certPEM(made->get());
  if (!newCert) return Fail(newCert.error());
  // The key first: a crash between the two writes leaves a certificate that
  // does not match its key, which the next start makes again.
  if (Error err = file::ReplaceFile(keyPath, *newKey, kKeyFileMode); !err.ok()) return Fail(err);
  if (Error err = file::ReplaceFile(certPath, *newCert, kCertFileMode); !err.ok()) return Fail(err);
  // The reason, for example "no certificate yet", becomes madeBecause, and Service::startTLS logs
  // it.
  return certificate(made->get(), std::move(*newCert), std::move(*newKey), certPath, std::move(reason));
}

// The operator's pair is only read and checked, never renewed or rewritten. A key that does not
// match the certificate is refused with kInvalid.
Result<TLSCertificate> LoadOperatorCertificate(const std::string& certFile, const std::string& keyFile) {
  Result<std::string> certText = file::ReadFile(certFile);
  // A read failure is wrapped with the variable's name so the log says which setting points at the
  // bad path.
  if (!certText) return Fail(Error::Wrap(kTLSCertVariable, certText.error()));
  Result<std::string> keyText = file::ReadFile(keyFile);
  if (!keyText) return Fail(Error::Wrap(kTLSKeyVariable, keyText.error()));
  CertPtr cert = readCert(*certText);
  if (!cert) {
    return Fail(opensslError(fmt::format("{}: {} holds no PEM certificate", kTLSCertVariable, certFile),
                             ErrorKind::kInvalid));
  }
  KeyPtr key = readKey(*keyText);
  if (!key) {
    return Fail(opensslError(
        fmt::format("{}: {} holds no unencrypted PEM private key", kTLSKeyVariable, keyFile),
        ErrorKind::kInvalid));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New(ErrorKind::kInvalid, fmt::format("{}: the key in {} does not belong to the certificate in {}",
                                                            kTLSKeyVariable, keyFile, certFile)));
  }
  return certificate(cert.get(), std::move(*certText), std::move(*keyText), certFile, "");
}

Result<TLSCertificate> LoadTLSCertificate(const TLSSettings& settings, const std::string& dir) {
  // An empty path counts as unset.
  bool hasCert = !settings.certFile.empty();
  bool hasKey = !settings.keyFile.empty();
  if (hasCert && hasKey) return LoadOperatorCertificate(settings.certFile, settings.keyFile);
  if (hasCert || hasKey) {
    return Fail(Error::New(ErrorKind::kInvalid,
                           fmt::format("{} is set but {} is not: set both or neither",
                                       hasCert ? kTLSCertVariable : kTLSKeyVariable,
                                       hasCert ? kTLSKeyVariable : kTLSCertVariable)));
  }
  // If the local addresses cannot be listed, the whole load fails rather than making a certificate
  // with fewer names.
  Result<std::vector<std::string>> addresses = netaddr::LocalIPv4Addresses();
  if (!addresses) return Fail(addresses.error());
  MachineNames machine{.hostName = netaddr::LocalHostName(), .addresses = std::move(*addresses)};
  // The clock is read only here; LoadOrMakeCertificate takes the time as its argument.
  return LoadOrMakeCertificate(dir, machine, std::chrono::system_clock::now());
}

}  // namespace varnel
