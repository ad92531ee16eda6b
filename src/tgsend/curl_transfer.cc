#include "tgsend/curl_transfer.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace varnel::tgsend {
namespace {

// libcurl's global set-up is not safe to race with the first transfers.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The authorities a transfer trusts: the system's, from where libcurl would
// load them itself, and the transfer's extra PEM bundle if it has one.
// libcurl would parse the system's bundle for every connection: milliseconds
// of work and about a megabyte of small allocations on whichever thread
// sends, each time. Instead one store per extra bundle is loaded once and
// shared by every connection (OpenSSL locks a store for concurrent use). It
// is loaded again when the extra file changes and after a day, as libcurl's
// own cache would, so renewed authorities are taken up.
class TrustStores {
 public:
  static TrustStores& Shared() {
    // Never destroyed: a transfer may still run while the process exits.
    static TrustStores* const stores = new TrustStores;
    return *stores;
  }

  // A reference to the store for `caFile` ("" for the system's only), which
  // the caller frees; or why the extra file could not be loaded.
  Result<X509_STORE*> Get(const std::string& caFile) {
    std::scoped_lock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    std::optional<Stamp> stamp;
    struct stat st{};
    if (!caFile.empty() && ::stat(caFile.c_str(), &st) == 0) {
      stamp = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    auto it = stores_.find(caFile);
    bool stale = it == stores_.end() || now - it->second.loaded > kReload || it->second.stamp != stamp;
    if (stale) {
      Result<StorePtr> store = load(caFile);
      if (!store) return Fail(store.error());
      it = stores_.insert_or_assign(caFile, Entry{std::move(*store), stamp, now}).first;
    }
    X509_STORE_up_ref(it->second.store.get());
    return it->second.store.get();
  }

 private:
  static constexpr std::chrono::hours kReload{24};

  // The extra file as it was when loaded: a file written anew or put in
  // its place differs in one of these.
  struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Stamp&) const = default;
  };

  struct Entry {
    StorePtr store;
    std::optional<Stamp> stamp;
    std::chrono::steady_clock::time_point loaded;
  };

  TrustStores() {
    // libcurl's built-in places for the system's authorities.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
    char* path = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      systemFile_ = path;
    }
    path = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) {
      systemDir_ = path;
    }
  }

  Result<StorePtr> load(const std::string& caFile) const {
    StorePtr store(X509_STORE_new(), &X509_STORE_free);
    if (!store) return Fail(Error::New("no certificate store"));
    // As libcurl sets up its own store: a certificate in it is trusted even
    // when its issuer is not.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // A system place that cannot be read leaves the store without it: a
    // peer that only it vouches for then fails to verify.
    if (!systemFile_.empty()) (void)X509_STORE_load_file(store.get(), systemFile_.c_str());
    if (!systemDir_.empty()) (void)X509_STORE_load_path(store.get(), systemDir_.c_str());
    ERR_clear_error();
    if (!caFile.empty() && X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
      unsigned long code = ERR_get_error();
      char reason[256] = "no certificate store";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      ERR_clear_error();
      return Fail(Error::New(reason));
    }
    return store;
  }

  std::string systemFile_;
  std::string systemDir_;
  std::mutex mu_;
  std::map<std::string, Entry> stores_;
};

}  // namespace

Transfer::Transfer(TransferSetup setup) : setup_(std::move(setup)) {}

Result<std::unique_ptr<Transfer>> Transfer::Open(TransferSetup setup) {
  initCurl();
  std::unique_ptr<Transfer> t(new Transfer(std::move(setup)));
  t->easy_.reset(curl_easy_init());
  if (!t->easy_) return Fail(Error::New("cannot create a transfer handle"));
  CURL* h = t->easy_.get();
  bool listed = true;
  for (const std::string& line : t->setup_.headers) listed = listed && t->appendHeader(line.c_str());
  if (!listed || !t->appendHeader("Expect:")) return Fail(Error::New("cannot build the header list"));

  bool set = curl_easy_setopt(h, CURLOPT_URL, t->setup_.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers_.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t->setup_.timeLimit.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errorText_) == CURLE_OK;
  // libcurl loads no authorities itself: each connection gets the shared
  // store (TrustStores).
  set = set && curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::useTrustStore) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, t.get()) == CURLE_OK;
  if (!set) return Fail(Error::New("cannot configure the transfer"));
  return t;
}

bool Transfer::appendHeader(const char* line) {
  curl_slist* list = curl_slist_append(headers_.get(), line);
  if (list == nullptr) return false;  // the list is as it was
  // `list` is the list held already, or the first node of a new one.
  (void)headers_.release();
  headers_.reset(list);
  return true;
}

// Gives the connection's TLS context the shared store of the system's
// authorities and the transfer's extra ones.
CURLcode Transfer::useTrustStore(CURL*, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  Result<X509_STORE*> store = TrustStores::Shared().Get(t->setup_.caFile);
  if (!store) {
    t->caFailure_ = fmt::format("load {} {}: {}", t->setup_.caFileVariable, t->setup_.caFile, store.error().message());
    return CURLE_SSL_CACERT_BADFILE;
  }
  // The context takes over the reference Get gave.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), *store);
  return CURLE_OK;
}

std::string Transfer::FailureText(CURLcode rc) const {
  if (!caFailure_.empty()) return caFailure_;
  if (errorText_[0] != '\0') return errorText_;
  return curl_easy_strerror(rc);
}

ErrorKind Transfer::FailureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::kCancelled;
    default: return ErrorKind::kNetwork;
  }
}

}  // namespace varnel::tgsend
