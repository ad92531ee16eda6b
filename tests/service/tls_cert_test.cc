// The HTTPS listener's certificate: made on first start, kept across
// restarts, made again when the machine has a name it lacks, and the
// operator's pair used or refused.
#include "service/tls_cert.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A fixed instant passed as "now" to every call, so validity windows and expiry checks never
// depend on the real clock.
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16);

// Deleter that lets unique_ptr release parsed certificates with X509_free instead of delete.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// Reads the first PEM certificate from the string through a memory BIO, which is freed on return.
// The result is null when the text holds no certificate, so callers assert on it before use.
std::unique_ptr<X509, X509Free> parseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The DER public key of a certificate: equal keys, equal pins.
std::string publicKeyDER(const std::string& certPEM) {
  // Used by the regeneration cases to tell whether a new certificate kept the old key pair.
  auto cert = parseCert(certPEM);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_PUBKEY allocates the buffer and returns its length. The bytes
  // are copied into a string and then the buffer is freed.
  int n = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Each test gets its own temporary root. dir() names a subfolder that LoadOrMakeCertificate must
// create itself, so tests can check both its permissions and whether it exists at all.
class TLSCertTest : public ::testing::Test {
 protected:
  std::string dir(const char* name = "tls") { return (root_ / name).string(); }

  // The mixed-case host name and two addresses let the tests check lower-casing and the order of
  // names in the certificate.
  const MachineNames machine_{.hostName = "Till-Server", .addresses = {"127.0.0.1", "192.168.1.20"}};
  testsupport::TempDir root_{"varnel-tls-"};
};

TEST_F(TLSCertTest, FirstStartMakesAPrivateP256CertificateNamingTheMachine) {
  auto made = LoadOrMakeCertificate(dir(), machine_, kNow);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->madeBecause, "no certificate yet");
  EXPECT_EQ(made->path, dir() + "/cert.pem");
  // The order is "localhost", then the host name lower-cased, then the addresses in the order
  // given.
  EXPECT_THAT(made->names, ElementsAre("localhost", "till-server", "127.0.0.1", "192.168.1.20"));

  // Masking with perms::all drops set-uid and sticky bits. The folder must be owner-only and the
  // key owner read/write only.
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir() + "/key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(file::ReadFile(dir() + "/cert.pem").value(), made->certPEM);
  EXPECT_EQ(file::ReadFile(dir() + "/key.pem").value(), made->keyPEM);
  // Listing the folder proves nothing else, such as a temporary file, is left beside the pair. The
  // sort is needed because directory_iterator order is unspecified.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("cert.pem", "key.pem"));

  auto cert = parseCert(made->certPEM);
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // Zero-filled so EXPECT_STREQ sees a terminated string. Thirty-two bytes is enough for
  // "prime256v1".
  char group[32] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  // Verifying against its own public key succeeds only if the certificate signed itself.
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed with its own key";
  EXPECT_EQ(X509_check_host(cert.get(), "till-server", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "192.168.1.20", 0), 1);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  // X509_check_ca returns 0 for a certificate that cannot act as a CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 0) << "a server certificate, not a CA";
  // notBefore must fall more than a minute before now, and notAfter less than an hour short of now
  // plus kCertLifetime.
  time_t justBefore = std::chrono::system_clock::to_time_t(kNow - 1min);
  time_t lastDay = std::chrono::system_clock::to_time_t(kNow + kCertLifetime - 1h);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &justBefore), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &lastDay), 0);

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &mdLen), 1);
  std::string want;
  // The expected fingerprint is the uppercase hex of the SHA-256 digest, joined with colons. For
  // example, bytes 0x0A and 0xFF give "0A:FF".
  for (unsigned i = 0; i < mdLen; ++i) want += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  EXPECT_EQ(made->fingerprint, want);
}

TEST_F(TLSCertTest, RestartKeepsTheCertificateWhileItNamesTheMachine) {
  auto first = LoadOrMakeCertificate(dir(), machine_, kNow);
  ASSERT_TRUE(first) << first.error().message();
  struct Case {
    const char* name;
    MachineNames machine;
    std::chrono::system_clock::time_point now;
  };
  // Each case must still fit the first certificate. A later time within its life, a subset of the
  // named addresses, or the host name in another case all reuse the stored pair.
  const Case cases[] = {
      {"same machine", machine_, kNow},
      {"a year later", machine_, kNow + std::chrono::days(365)},
      {"an address went away", {.hostName = "till-server", .addresses = {"127.0.0.1"}}, kNow},
      {"host name in other case", {.hostName = "TILL-SERVER", .addresses = {"192.168.1.20"}}, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = LoadOrMakeCertificate(dir(), c.machine, c.now);
    ASSERT_TRUE(again) << again.error().message();
    // An empty madeBecause is how a reused pair is reported.
    EXPECT_EQ(again->madeBecause, "");
    EXPECT_EQ(again->fingerprint, first->fingerprint);
    EXPECT_EQ(again->certPEM, first->certPEM);
    EXPECT_EQ(again->keyPEM, first->keyPEM);
    EXPECT_EQ(again->names, first->names);
  }
}

TEST_F(TLSCertTest, CertificateIsMadeAgainWhenItNoLongerFits) {
  const MachineNames moreAddresses{.hostName = "till-server",
                                   .addresses = {"192.168.1.20", "10.1.2.3", "172.16.0.9"}};
  struct Case {
    const char* name;
    MachineNames machine;
    std::chrono::system_clock::time_point now;
    // Runs after the first certificate is made, to change the files before the second call.
    std::function<void(const std::string& dir)> damage;  // null: files left alone
    std::string wantReason;
    // True when only the certificate is made again and the old key is reused, so the public key
    // stays the same.
    bool keyKept;
  };
  // Expiry is tested at 29 days before the end, inside the 30-day window named in the reason.
  // "Clock went back" puts now before notBefore. Only a missing or unusable key forces a new key.
  const Case cases[] = {
      {"new addresses", moreAddresses, kNow, nullptr, "it does not name 10.1.2.3, 172.16.0.9", true},
      {"new host name", {.hostName = "kitchen-pc", .addresses = {"192.168.1.20"}}, kNow, nullptr,
       "it does not name kitchen-pc", true},
      {"expiring", machine_, kNow + kCertLifetime - std::chrono::days(29), nullptr, "it expires within 30 days",
       true},
      {"clock went back", machine_, kNow - std::chrono::days(2), nullptr, "it is not valid yet", true},
      {"certificate deleted", machine_, kNow, [](const std::string& d) { fs::remove(d + "/cert.pem"); },
       "no certificate yet", true},
      {"certificate damaged", machine_, kNow,
       [](const std::string& d) { ASSERT_TRUE(file::WriteFile(d + "/cert.pem", "garbage").ok()); },
       "cert.pem holds no certificate", true},
      {"key damaged", machine_, kNow,
       [](const std::string& d) { ASSERT_TRUE(file::WriteFile(d + "/key.pem", "-----BEGIN").ok()); },
       "key.pem holds no private key", false},
      {"key of another certificate", machine_, kNow,
       [](const std::string& d) {
         // A sibling folder with empty machine names gives a valid key that does not match this
         // folder's certificate.
         auto other = LoadOrMakeCertificate(d + "-other", {}, kNow);
         ASSERT_TRUE(other);
         ASSERT_TRUE(file::WriteFile(d + "/key.pem", other->keyPEM).ok());
       },
       "key.pem does not belong to cert.pem", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, tls0, tls1 and so on, so the damage from one case cannot
    // reach the next.
    const std::string d = dir(fmt::format("tls{}", n++).c_str());
    auto first = LoadOrMakeCertificate(d, machine_, kNow);
    ASSERT_TRUE(first) << first.error().message();
    if (c.damage) c.damage(d);
    auto again = LoadOrMakeCertificate(d, c.machine, c.now);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->madeBecause, c.wantReason);
    EXPECT_NE(again->fingerprint, first->fingerprint);
    // The new certificate names follow RequiredNames for the new machine, not the old one.
    EXPECT_THAT(again->names, ElementsAreArray(RequiredNames(c.machine)));
    // Compares public keys, not certificates, since every remade certificate has a new
    // fingerprint.
    EXPECT_EQ(publicKeyDER(again->certPEM) == publicKeyDER(first->certPEM), c.keyKept);
    EXPECT_EQ(file::ReadFile(d + "/cert.pem").value(), again->certPEM);
    EXPECT_EQ(file::ReadFile(d + "/key.pem").value(), again->keyPEM);
    // The new pair is kept on the next start.
    auto third = LoadOrMakeCertificate(d, c.machine, c.now);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->madeBecause, "");
    EXPECT_EQ(third->fingerprint, again->fingerprint);
  }
}

TEST_F(TLSCertTest, RequiredNamesSkipWhatCannotBeNamed) {
  EXPECT_THAT(RequiredNames({}), ElementsAre("localhost", "127.0.0.1"));
  EXPECT_THAT(RequiredNames({.hostName = "localhost", .addresses = {"127.0.0.1", "10.0.0.1", "10.0.0.1"}}),
              ElementsAre("localhost", "127.0.0.1", "10.0.0.1"));
  EXPECT_THAT(RequiredNames({.hostName = "bad,name=x", .addresses = {"fe80::1", "nonsense"}}),
              ElementsAre("localhost", "127.0.0.1"));
  EXPECT_THAT(RequiredNames({.hostName = "10.0.0.7", .addresses = {}}), ElementsAre("localhost", "127.0.0.1"));
}

TEST_F(TLSCertTest, OperatorPairIsUsedAsGiven) {
  auto theirs = LoadOrMakeCertificate(dir("theirs"), {.hostName = "pos.shop.example", .addresses = {}}, kNow);
  ASSERT_TRUE(theirs);
  // A chain certificate after the server's own stays in what is served.
  auto chain = LoadOrMakeCertificate(dir("chain"), {}, kNow);
  ASSERT_TRUE(chain);
  const std::string certFile = (root_ / "server.pem").string();
  const std::string keyFile = (root_ / "server.key").string();
  // The file holds the server certificate followed by a chain certificate.
  ASSERT_TRUE(file::WriteFile(certFile, theirs->certPEM + chain->certPEM).ok());
  ASSERT_TRUE(file::WriteFile(keyFile, theirs->keyPEM).ok());

  auto loaded = LoadTLSCertificate({.addr = ":8443", .certFile = certFile, .keyFile = keyFile}, dir());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->path, certFile);
  // Fingerprint and names come from the first certificate, while certPEM keeps the whole file
  // text, chain included.
  EXPECT_EQ(loaded->fingerprint, theirs->fingerprint);
  EXPECT_EQ(loaded->names, theirs->names);
  EXPECT_EQ(loaded->certPEM, theirs->certPEM + chain->certPEM);
  EXPECT_EQ(loaded->keyPEM, theirs->keyPEM);
  EXPECT_EQ(loaded->madeBecause, "");
  // An operator pair means dir() is never created.
  EXPECT_FALSE(fs::exists(dir())) << "no self-signed certificate beside an operator's";
}

TEST_F(TLSCertTest, OperatorSettingsThatCannotWorkAreErrors) {
  auto a = LoadOrMakeCertificate(dir("a"), {}, kNow);
  auto b = LoadOrMakeCertificate(dir("b"), {}, kNow);
  ASSERT_TRUE(a && b);
  const std::string certA = (root_ / "a.pem").string(), keyA = (root_ / "a.key").string();
  const std::string keyB = (root_ / "b.key").string(), junk = (root_ / "junk.pem").string();
  const std::string missing = (root_ / "missing.pem").string();
  ASSERT_TRUE(file::WriteFile(certA, a->certPEM).ok());
  ASSERT_TRUE(file::WriteFile(keyA, a->keyPEM).ok());
  ASSERT_TRUE(file::WriteFile(keyB, b->keyPEM).ok());
  ASSERT_TRUE(file::WriteFile(junk, "not a PEM file\n").ok());
  struct Case {
    const char* name;
    std::string cert, key;
    std::string wantText;
  };
  // Each message names the environment variable at fault. The last case matches a shorter
  // substring, so only that prefix of its message is pinned.
  const Case cases[] = {
      {"only the certificate", certA, "", "VARNEL_TLS_CERT is set but VARNEL_TLS_KEY is not: set both or neither"},
      {"only the key", "", keyA, "VARNEL_TLS_KEY is set but VARNEL_TLS_CERT is not: set both or neither"},
      {"certificate missing", missing, keyA, "VARNEL_TLS_CERT: open " + missing + ": no such file or directory"},
      {"key missing", certA, missing, "VARNEL_TLS_KEY: open " + missing + ": no such file or directory"},
      {"certificate not PEM", junk, keyA, "VARNEL_TLS_CERT: " + junk + " holds no PEM certificate"},
      {"key not PEM", certA, junk, "VARNEL_TLS_KEY: " + junk + " holds no unencrypted PEM private key"},
      {"key of another certificate", certA, keyB,
       "VARNEL_TLS_KEY: the key in " + keyB + " does not belong to the certificate in " + certA},
      {"certificate given as key", certA, certA, "VARNEL_TLS_KEY: " + certA + " holds no unencrypted PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadTLSCertificate({.addr = ":8443", .certFile = c.cert, .keyFile = c.key}, dir());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.wantText));
    // A rejected operator pair is an error; it never falls back to making a self-signed
    // certificate.
    EXPECT_FALSE(fs::exists(dir())) << "no self-signed certificate made in its place";
  }
}

TEST_F(TLSCertTest, NoOperatorFilesMeansTheSelfSignedCertificate) {
  // Empty settings take the self-signed path in dir(), using names from the real machine, so only
  // the fixed names are checked.
  auto got = LoadTLSCertificate({}, dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, dir() + "/cert.pem");
  EXPECT_EQ(got->madeBecause, "no certificate yet");
  EXPECT_THAT(got->names, ::testing::Contains("127.0.0.1"));
  EXPECT_THAT(got->names, ::testing::Contains("localhost"));
}

TEST_F(TLSCertTest, UnwritableFolderIsAnError) {
  // A plain file where the folder should go makes creating the folder fail. The error carries the
  // "certificate folder: mkdir" prefix and the path.
  ASSERT_TRUE(file::WriteFile(dir(), "a file where the folder goes").ok());
  auto got = LoadOrMakeCertificate(dir(), machine_, kNow);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("certificate folder: mkdir " + dir()));
}

}  // namespace
}  // namespace varnel
