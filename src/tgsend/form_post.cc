// Posts a multipart form over HTTPS with libcurl.
#include "tgsend/form_post.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/cancel.h"
#include "base/strings.h"
#include "tgsend/send.h"

namespace varnel::tgsend {
namespace {

constexpr long kMaxRedirects = 10;

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;


// libcurl's global set-up is not safe to race with the first transfers.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What arrived of the reply. libcurl reports the headers of every response,
// redirects included, so each status line starts afresh.
struct Reply {
  size_t maxBody = 0;
  long status = 0;
  bool headersDone = false;  // the header block of a final (non-1xx) response ended
  bool redirecting = false;  // that response is a redirect libcurl will follow
  bool location = false;
  std::string body;

  void reset() {
    status = 0;
    headersDone = redirecting = location = false;
    body.clear();
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* reply = static_cast<Reply*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    reply->reset();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) reply->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (strings::TrimSpace(line).empty()) {
    if (reply->status >= 200) {
      reply->headersDone = true;
      static constexpr long kFollowed[] = {301, 302, 303, 307, 308};
      reply->redirecting =
          reply->location && std::find(std::begin(kFollowed), std::end(kFollowed), reply->status) != std::end(kFollowed);
    }
  } else if (line.size() >= 9 && std::equal(line.begin(), line.begin() + 9, "location:", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             })) {
    reply->location = true;
  }
  return size * count;
}

// Keeps at most maxBody bytes of the body; past that the transfer is
// stopped, which surfaces as a write error that the caller ignores.
size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* reply = static_cast<Reply*>(userp);
  size_t n = size * count;
  size_t room = reply->maxBody - reply->body.size();
  if (n > room) {
    reply->body.append(data, room);
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

struct ExtraCAs {
  std::string path;
  std::string failure;  // set when the file could not be loaded
};

// Adds the extra PEM bundle to the store libcurl has filled with the system's
// authorities, so both are trusted.
CURLcode addExtraCAs(CURL*, void* sslctx, void* userp) {
  auto* extra = static_cast<ExtraCAs*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store != nullptr && X509_STORE_load_file(store, extra->path.c_str()) == 1) return CURLE_OK;
  unsigned long code = ERR_get_error();
  char reason[256] = "no certificate store";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  extra->failure = fmt::format("load {} {}: {}", kCAFileVariable, extra->path, reason);
  return CURLE_SSL_CACERT_BADFILE;
}

// Ends the transfer once the job it runs in is cut (libcurl asks at least
// once a second, also while it waits).
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(data)->CutRequested() ? 1 : 0;
}

void fail(FormReply& out, FormReply::Failure where, std::string why, ErrorKind kind = ErrorKind::kOther) {
  out.failure = where;
  out.why = std::move(why);
  out.kind = kind;
}

void postForm(const FormPost& post, FormReply& out) {
  using Failure = FormReply::Failure;
  initCurl();
  EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(out, Failure::kCreateRequest, "cannot create a transfer handle");
  CURL* h = easy.get();

  // libcurl picks a fresh random boundary per form and sets the
  // Content-Type header with it.
  MimePtr mime(curl_mime_init(h), &curl_mime_free);
  if (!mime) return fail(out, Failure::kCreateRequest, "cannot create a form");
  for (const FormField& field : post.fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (field.fileName.empty()) {
      // A text field that cannot be written is left out; the relay decides.
      if (part != nullptr) {
        (void)curl_mime_name(part, field.name.c_str());
        (void)curl_mime_data(part, field.value.data(), field.value.size());
      }
      continue;
    }
    if (part == nullptr) return fail(out, Failure::kCreateField, "cannot add a part");
    for (CURLcode rc : {curl_mime_name(part, field.name.c_str()), curl_mime_filename(part, field.fileName.c_str()),
                        curl_mime_type(part, field.contentType.c_str())}) {
      if (rc != CURLE_OK) return fail(out, Failure::kCreateField, curl_easy_strerror(rc));
    }
    if (CURLcode rc = curl_mime_data(part, field.value.data(), field.value.size()); rc != CURLE_OK) {
      return fail(out, Failure::kWriteFile, curl_easy_strerror(rc));
    }
  }

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return fail(out, Failure::kCreateRequest, "out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, post.url.c_str(), 0); rc != CURLUE_OK) {
    return fail(out, Failure::kCreateRequest,
                fmt::format("{} is not a valid URL: {}", kRelayURLVariable, curl_url_strerror(rc)),
                ErrorKind::kInvalid);
  }
  // libcurl would add "Accept: */*" and, for larger bodies, "Expect:
  // 100-continue"; an empty value suppresses each.
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  SlistPtr headerList(headers, &curl_slist_free_all);
  if (headers == nullptr || curl_slist_append(headers, "Expect:") == nullptr) {
    return fail(out, Failure::kCreateRequest, "cannot build the header list");
  }

  Reply reply;
  reply.maxBody = post.maxReplyBytes;
  ExtraCAs extra{post.caFile, {}};
  char errorText[CURL_ERROR_SIZE] = {};
  bool set = curl_easy_setopt(h, CURLOPT_URL, post.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(post.timeLimit.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, &CurrentCancel()) == CURLE_OK;
  if (set && !extra.path.empty()) {
    // A cached store would be shared between transfers; the extra
    // authorities belong to this one.
    set = curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraCAs) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra) == CURLE_OK;
  }
  if (!set) return fail(out, Failure::kCreateRequest, "cannot configure the transfer");

  CURLcode rc = curl_easy_perform(h);
  // A failure after a whole header block (a timed-out or cut body read) still
  // leaves a reply to judge; one before it, or while following a redirect,
  // means no reply came.
  if (rc != CURLE_OK && (!reply.headersDone || reply.redirecting)) {
    std::string why = !extra.failure.empty() ? extra.failure
                      : errorText[0] != '\0' ? std::string(errorText)
                                             : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT      ? ErrorKind::kTimeout
                     : rc == CURLE_ABORTED_BY_CALLBACK ? ErrorKind::kCancelled
                                                       : ErrorKind::kNetwork;
    return fail(out, Failure::kSend, std::move(why), kind);
  }
  out.status = reply.status;
  (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(reply.body);
}

}  // namespace

FormReply PostForm(const FormPost& post) {
  FormReply reply;
  postForm(post, reply);
  return reply;
}

}  // namespace varnel::tgsend
