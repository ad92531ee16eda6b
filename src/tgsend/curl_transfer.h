// One outgoing HTTP request over libcurl, set up the way every request of
// the service is: the Telegram sends and the operator's alerts alike.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/error.h"

namespace varnel::tgsend {

// What every transfer is set up with.
struct TransferSetup {
  std::string url;
  std::string caFile;               // extra trusted authorities (PEM); empty for none
  std::string_view caFileVariable;  // names caFile in the failure text
  std::chrono::milliseconds timeLimit{};  // the whole transfer
  // Header lines sent besides libcurl's own; "Expect:" follows them, so a
  // larger body never waits for a 100-continue.
  std::vector<std::string> headers{};
};

// A libcurl easy handle set up with the URL, the header lines, the overall
// time limit, no signals, an error text buffer and, when caFile is set, the
// extra authorities trusted besides the system's. The caller sets the
// request's own options on Handle() and runs curl_easy_perform on it.
// Not copyable or movable: libcurl keeps pointers into it.
class Transfer {
 public:
  // Errors: "cannot create a transfer handle", "cannot build the header
  // list", "cannot configure the transfer". Safe to call from several
  // threads at once.
  static Result<std::unique_ptr<Transfer>> Open(TransferSetup setup);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* Handle() const { return easy_.get(); }

  // Why curl_easy_perform ended with `rc`: the extra authorities' load
  // failure when there was one ("load <caFileVariable> <file>: <reason>"),
  // else libcurl's error text, else the code's text.
  std::string FailureText(CURLcode rc) const;
  // The kind of that failure: kTimeout for a passed time limit, kCancelled
  // for a transfer a callback ended, kNetwork otherwise.
  static ErrorKind FailureKind(CURLcode rc);

 private:
  explicit Transfer(TransferSetup setup);
  bool appendHeader(const char* line);
  static CURLcode useTrustStore(CURL*, void* sslctx, void* userp);

  TransferSetup setup_;
  // Declared before the handle, so it outlives it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, &curl_slist_free_all};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, &curl_easy_cleanup};
  std::string caFailure_;  // set when the extra authorities could not be loaded
  char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace varnel::tgsend
