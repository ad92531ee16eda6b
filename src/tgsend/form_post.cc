// Posts a multipart form over HTTPS with libcurl.
#include "tgsend/form_post.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/cancel.h"
#include "base/strings.h"
#include "tgsend/curl_transfer.h"
#include "tgsend/send.h"

namespace varnel::tgsend {
namespace {

constexpr long kMaxRedirects = 10;

using MimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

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
  } else if (strings::HasPrefixFold(line, "location:")) {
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
  // libcurl would add "Accept: */*"; an empty value suppresses it.
  Result<std::unique_ptr<Transfer>> transfer =
      Transfer::Open({post.url, post.caFile, kCAFileVariable, post.timeLimit, {"Accept:"}});
  if (!transfer) return fail(out, Failure::kCreateRequest, transfer.error().message());
  CURL* h = (*transfer)->Handle();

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

  Reply reply;
  reply.maxBody = post.maxReplyBytes;
  bool set = curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, &CurrentCancel()) == CURLE_OK;
  if (!set) return fail(out, Failure::kCreateRequest, "cannot configure the transfer");

  CURLcode rc = curl_easy_perform(h);
  // A failure after a whole header block (a timed-out or cut body read) still
  // leaves a reply to judge; one before it, or while following a redirect,
  // means no reply came.
  if (rc != CURLE_OK && (!reply.headersDone || reply.redirecting)) {
    return fail(out, Failure::kSend, (*transfer)->FailureText(rc), Transfer::FailureKind(rc));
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
