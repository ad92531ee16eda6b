#include "tgsend/curl_transfer.h"

#include <mutex>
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
  if (set && !t->setup_.caFile.empty()) {
    // A cached store would be shared between transfers; the extra
    // authorities belong to this one.
    set = curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::addExtraCAs) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, t.get()) == CURLE_OK;
  }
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

// Adds the extra PEM bundle to the store libcurl has filled with the system's
// authorities, so both are trusted.
CURLcode Transfer::addExtraCAs(CURL*, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store != nullptr && X509_STORE_load_file(store, t->setup_.caFile.c_str()) == 1) return CURLE_OK;
  unsigned long code = ERR_get_error();
  char reason[256] = "no certificate store";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  t->caFailure_ = fmt::format("load {} {}: {}", t->setup_.caFileVariable, t->setup_.caFile, reason);
  return CURLE_SSL_CACERT_BADFILE;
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
