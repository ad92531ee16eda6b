// Sends receipt images to Telegram chats through the relay.
#include "base/strings.h"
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

#include <fmt/format.h>

#include "base/json.h"
#include "raster/raster_png.h"
#include "tgsend/form_post.h"

namespace varnel::tgsend {
namespace {

constexpr std::string_view kCaption = "Powered by <b>Odoo</b>";
constexpr std::string_view kParseMode = "HTML";
// The document's name is the time at this fixed offset; no zone database is
// consulted.
constexpr auto kNameZoneOffset = std::chrono::hours(7);


std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The relay must be reached over TLS: anything but an https URL is refused
// before a connection is made (the HTTPS client checks the rest of the URL).
Error checkRelayURL(const std::string& url) {
  if (url.empty()) {
    return Error::New(ErrorKind::kInvalid, fmt::format("{} is not set", kRelayURLVariable));
  }
  std::string scheme = url.substr(0, std::min<size_t>(url.size(), 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https://") {
    return Error::New(ErrorKind::kInvalid, fmt::format("{} must be an https URL", kRelayURLVariable));
  }
  return Error();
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

  if (Error err = checkRelayURL(options.relayURL); !err.ok()) {
    return Error::Wrap("create request failed", std::move(err));
  }
  // The form: three text fields, then the file.
  FormPost form{options.relayURL, options.caFile, options.timeLimit, kMaxReplyBytes, {}};
  form.fields.push_back({"chat_id", chatID});
  form.fields.push_back({"caption", kCaption});
  form.fields.push_back({"parse_mode", kParseMode});
  form.fields.push_back({"document", *png, fileName, "image/png"});
  FormReply reply = PostForm(form);
  switch (reply.failure) {
    case FormReply::Failure::kNone:
      break;
    case FormReply::Failure::kCreateRequest:
      return Error::Wrap("create request failed", Error::New(reply.kind, reply.why));
    case FormReply::Failure::kCreateField:
      return Error::Wrap("create multipart field failed", Error::New(reply.kind, reply.why));
    case FormReply::Failure::kWriteFile:
      return Error::Wrap("write png to multipart failed", Error::New(reply.kind, reply.why));
    case FormReply::Failure::kSend:
      return Error::Wrap("send request failed",
                         Error::New(reply.kind, fmt::format("POST {}: {}", options.relayURL, reply.why)));
  }
  long status = reply.status;

  std::string_view trimmed = strings::TrimSpace(reply.body);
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
    std::string entry(strings::TrimSpace(rest.substr(0, comma)));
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
  std::string value(strings::TrimSpace(getEnv(kDebugVariable)));
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "on" || value == "yes" || value == "true" || value == "debug";
}

}  // namespace varnel::tgsend
