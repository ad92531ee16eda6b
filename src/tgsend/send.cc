// Sends receipt images to Telegram chats through the relay.
#include "tgsend/send.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/json.h"
#include "raster/raster_png.h"

namespace varnel::tgsend {
namespace {

constexpr std::string_view kCaption = "Powered by <b>Odoo</b>";
constexpr std::string_view kParseMode = "HTML";
// The document's name is the time at this fixed offset; no zone database is
// consulted.
constexpr auto kNameZoneOffset = std::chrono::hours(7);
constexpr long kMaxRedirects = 10;

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// libcurl's global set-up is not safe to race with the first transfers.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The relay must be reached over TLS: anything but an https URL is refused
// before a connection is made.
Error checkRelayURL(const std::string& url) {
  if (url.empty()) {
    return Error::New(ErrorKind::kInvalid, fmt::format("{} is not set", kRelayURLVariable));
  }
  std::string scheme = url.substr(0, std::min<size_t>(url.size(), 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https://") {
    return Error::New(ErrorKind::kInvalid, fmt::format("{} must be an https URL", kRelayURLVariable));
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error::New(ErrorKind::kOther, "out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error::New(ErrorKind::kInvalid,
                      fmt::format("{} is not a valid URL: {}", kRelayURLVariable, curl_url_strerror(rc)));
  }
  return Error();
}

// What arrived of the reply. libcurl reports the headers of every response,
// redirects included, so each status line starts afresh.
struct Reply {
  long status = 0;
  bool headersDone = false;  // the header block of a final (non-1xx) response ended
  bool redirecting = false;  // that response is a redirect libcurl will follow
  bool location = false;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* reply = static_cast<Reply*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *reply = Reply();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) reply->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (trimSpace(line).empty()) {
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

// Keeps at most kMaxReplyBytes of the body; past that the transfer is
// stopped, which surfaces as a write error that the caller ignores.
size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* reply = static_cast<Reply*>(userp);
  size_t n = size * count;
  size_t room = kMaxReplyBytes - reply->body.size();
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

// Decides a 2xx reply by its body. Only a JSON value that decodes into the
// reply record with "ok" not true is a failure; anything that does not decode
// (empty, cut off, plain text, a list, a mistyped known key) counts as
// success.
Error decideReply(std::string_view body) {
  auto value = json::DecodeFirst(body);
  if (!value) return Error();
  bool ok = false;
  std::string description;
  int64_t errorCode = 0;
  if (value->is_object()) {
    const boost::json::object& record = value->get_object();
    if (const boost::json::value* v = record.if_contains("ok")) {
      auto r = json::ReadBool(*v, "ok");
      if (!r) return Error();
      ok = *r;
    }
    if (const boost::json::value* v = record.if_contains("description")) {
      auto r = json::ReadString(*v, "description");
      if (!r) return Error();
      description = std::move(*r);
    }
    if (const boost::json::value* v = record.if_contains("error_code")) {
      auto r = json::ReadInt64(*v, "error_code");
      if (!r) return Error();
      errorCode = *r;
    }
  } else if (!value->is_null()) {
    // A JSON null decodes into the record and leaves it empty; any other
    // non-object value does not decode.
    return Error();
  }
  if (ok) return Error();
  return Error::New(fmt::format("telegram error {}: {}", errorCode, description));
}

Error sendTelegramImage(const std::string& chatID, const raster::RasterImagePtr& img, const SendOptions& options) {
  if (!img) return Error::New(ErrorKind::kInvalid, "image is nil");
  std::optional<raster::PalettedImage> paletted = img->ToPngImage();
  if (!paletted) return Error::New(ErrorKind::kInvalid, "invalid raster image");
  Result<std::string> png = raster::EncodePNG(*paletted);
  if (!png) return Error::Wrap("encode png failed", png.error());
  const std::string fileName = PNGFileName(std::chrono::system_clock::now());

  initCurl();
  EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Error::Wrap("create request failed", Error::New("cannot create a transfer handle"));
  CURL* h = easy.get();

  // The form: three text fields, then the file. libcurl picks a fresh random
  // boundary per form and sets the Content-Type header with it.
  MimePtr mime(curl_mime_init(h), &curl_mime_free);
  if (!mime) return Error::Wrap("create request failed", Error::New("cannot create a form"));
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"chat_id", chatID},
                             {"caption", kCaption},
                             {"parse_mode", kParseMode}}) {
    // A text field that cannot be written is left out; the relay decides.
    if (curl_mimepart* part = curl_mime_addpart(mime.get())) {
      (void)curl_mime_name(part, std::string(name).c_str());
      (void)curl_mime_data(part, value.data(), value.size());
    }
  }
  curl_mimepart* file = curl_mime_addpart(mime.get());
  if (file == nullptr) return Error::Wrap("create multipart field failed", Error::New("cannot add a part"));
  if (CURLcode rc = curl_mime_name(file, "document"); rc != CURLE_OK) {
    return Error::Wrap("create multipart field failed", Error::New(curl_easy_strerror(rc)));
  }
  if (CURLcode rc = curl_mime_filename(file, fileName.c_str()); rc != CURLE_OK) {
    return Error::Wrap("create multipart field failed", Error::New(curl_easy_strerror(rc)));
  }
  if (CURLcode rc = curl_mime_type(file, "image/png"); rc != CURLE_OK) {
    return Error::Wrap("create multipart field failed", Error::New(curl_easy_strerror(rc)));
  }
  if (CURLcode rc = curl_mime_data(file, png->data(), png->size()); rc != CURLE_OK) {
    return Error::Wrap("write png to multipart failed", Error::New(curl_easy_strerror(rc)));
  }

  if (Error err = checkRelayURL(options.relayURL); !err.ok()) {
    return Error::Wrap("create request failed", std::move(err));
  }
  // libcurl would add "Accept: */*" and, for larger bodies, "Expect:
  // 100-continue"; an empty value suppresses each.
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  SlistPtr headerList(headers, &curl_slist_free_all);
  if (headers == nullptr || curl_slist_append(headers, "Expect:") == nullptr) {
    return Error::Wrap("create request failed", Error::New("cannot build the header list"));
  }

  Reply reply;
  ExtraCAs extra{options.caFile, {}};
  char errorText[CURL_ERROR_SIZE] = {};
  bool set = curl_easy_setopt(h, CURLOPT_URL, options.relayURL.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeLimit.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  if (set && !extra.path.empty()) {
    // A cached store would be shared between transfers; the extra
    // authorities belong to this one.
    set = curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraCAs) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra) == CURLE_OK;
  }
  if (!set) return Error::Wrap("create request failed", Error::New("cannot configure the transfer"));

  CURLcode rc = curl_easy_perform(h);
  // A failure after a whole header block (a timed-out or cut body read) still
  // leaves a reply to judge; one before it, or while following a redirect,
  // means no reply came.
  if (rc != CURLE_OK && (!reply.headersDone || reply.redirecting)) {
    std::string why = !extra.failure.empty() ? extra.failure
                      : errorText[0] != '\0' ? std::string(errorText)
                                             : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork;
    return Error::Wrap("send request failed", Error::New(kind, fmt::format("POST {}: {}", options.relayURL, why)));
  }
  long status = reply.status;
  (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  std::string_view trimmed = trimSpace(reply.body);
  if (isDebugEnabled()) {
    std::string line = fmt::format("[tgsend] status={} body={}\n", status, trimmed);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (status < 200 || status > 299) {
    return Error::New(fmt::format("telegram api status={} body={}", status, trimmed));
  }
  return decideReply(reply.body);
}

}  // namespace

SendOptions OptionsFromEnvironment() {
  SendOptions options;
  options.relayURL = getEnv(kRelayURLVariable);
  options.caFile = getEnv(kCAFileVariable);
  return options;
}

Error SendTelegramImage(const std::string& chatID, raster::RasterImagePtr img) {
  return SendTelegramImage(chatID, std::move(img), OptionsFromEnvironment());
}

Error SendTelegramImage(const std::string& chatID, raster::RasterImagePtr img, const SendOptions& options) {
  std::mutex mu;
  std::vector<Error> failures;  // guarded by mu, in the order the sends failed
  auto fail = [&](const std::string& entry, Error err) {
    std::scoped_lock lock(mu);
    failures.push_back(Error::Wrap(fmt::format("chat_id {}", entry), std::move(err)));
  };

  std::vector<std::thread> tasks;
  size_t entries = 0;
  std::string_view rest = chatID;
  for (;;) {
    size_t comma = rest.find(',');
    std::string entry(trimSpace(rest.substr(0, comma)));
    if (!entry.empty()) {
      ++entries;
      try {
        // Each task holds its own reference to the image and its own chat ID.
        tasks.emplace_back([&fail, &options, img, entry] {
          if (Error err = sendTelegramImage(entry, img, options); !err.ok()) fail(entry, std::move(err));
        });
      } catch (const std::system_error& e) {
        fail(entry, Error::New(fmt::format("start send failed: {}", e.what())));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (entries == 0) return Error::New(ErrorKind::kInvalid, "chatID is required");
  for (std::thread& t : tasks) t.join();
  return Error::Join(std::move(failures));
}

std::string PNGFileName(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto local = floor<minutes>(t) + kNameZoneOffset;
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss clock{local - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}.png", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count());
}

bool isDebugEnabled() {
  std::string value(trimSpace(getEnv(kDebugVariable)));
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "on" || value == "yes" || value == "true" || value == "debug";
}

}  // namespace varnel::tgsend
