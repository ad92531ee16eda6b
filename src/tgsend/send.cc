// Sends receipt images to Telegram chats through the relay.
#include "tgsend/send.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "raster/raster_png.h"
#include "tgsend/form_post.h"
#include "tgsend/send_for_test.h"

namespace varnel::tgsend {
namespace {

constexpr std::string_view kCaption = "Powered by <b>Odoo</b>";
constexpr std::string_view kParseMode = "HTML";
// The document's name is the time at this fixed offset; no zone database is
// consulted.
constexpr auto kNameZoneOffset = std::chrono::hours(7);

// The relay must be reached over TLS: anything but an https URL is refused
// before a connection is made (the HTTPS client checks the rest of the URL).
Error checkRelayURL(const std::string& url) {
  if (url.empty()) {
    return Error::New(ErrorKind::kInvalid, fmt::format("{} is not set", kRelayURLVariable));
  }
  if (!strings::HasPrefixFold(url, "https://")) {
    return Error::New(ErrorKind::kInvalid, fmt::format("{} must be an https URL", kRelayURLVariable));
  }
  return Error();
}

// Decides a 2xx reply by its body. Only a JSON value that decodes into the
// reply record with "ok" not true is a failure; anything that does not decode
// (empty, cut off, plain text, a list, a mistyped known key) counts as
// success.
Error decideReply(std::string_view body) {
  auto doc = json::DecodeDocument(body);
  if (!doc) return Error();
  const boost::json::value& value = doc->root();
  bool ok = false;
  std::string description;
  int64_t errorCode = 0;
  if (value.is_object()) {
    // Every occurrence of a repeated key must have the key's type.
    const boost::json::object& record = value.get_object();
    if (!json::ReadField(*doc, record, "ok", ok).ok() ||
        !json::ReadField(*doc, record, "description", description).ok() ||
        !json::ReadField(*doc, record, "error_code", errorCode).ok()) {
      return Error();
    }
  } else if (!value.is_null()) {
    // A JSON null decodes into the record and leaves it empty; any other
    // non-object value does not decode.
    return Error();
  }
  if (ok) return Error();
  return Error::New(fmt::format("telegram error {}: {}", errorCode, description));
}

// The document every chat of one send gets: the image as a 1-bit palette
// PNG, encoded once and shared read-only.
Result<std::shared_ptr<const std::string>> encodeDocument(const raster::RasterImagePtr& img,
                                                          const PNGEncoder& encode) {
  if (!img) return Fail(Error::New(ErrorKind::kInvalid, "image is nil"));
  if (!raster::HasPngImage(*img)) return Fail(Error::New(ErrorKind::kInvalid, "invalid raster image"));
  Result<std::string> png = encode(*img);
  if (!png) return Fail(Error::Wrap("encode png failed", png.error()));
  return std::make_shared<const std::string>(*std::move(png));
}

// One chat, one request.
Error sendTelegramImage(const std::string& chatID, const std::string& png, const SendOptions& options) {
  const std::string fileName = PNGFileName(std::chrono::system_clock::now());

  if (Error err = checkRelayURL(options.relayURL); !err.ok()) {
    return Error::Wrap("create request failed", std::move(err));
  }
  // The form: three text fields, then the file.
  FormPost form{options.relayURL, options.caFile, options.timeLimit, kMaxReplyBytes, {}};
  form.fields.push_back({"chat_id", chatID});
  form.fields.push_back({"caption", kCaption});
  form.fields.push_back({"parse_mode", kParseMode});
  form.fields.push_back({"document", png, fileName, "image/png"});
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
  options.relayURL = env::Text(settings::kTelegramRelayURL);
  options.caFile = env::Text(settings::kTelegramCAFile);
  return options;
}

Error SendTelegramImage(const std::string& chatID, raster::RasterImagePtr img, TaskRunner* tasks) {
  return SendTelegramImage(chatID, std::move(img), OptionsFromEnvironment(), tasks);
}

namespace {

// What the sends of one call share. Held by every send task as well as by
// the call, which waits until `running` is back at 0.
struct SendCall {
  explicit SendCall(SendOptions o) : options(std::move(o)) {}

  void fail(const std::string& entry, Error err) {
    std::scoped_lock lock(mu);
    failures.push_back(Error::Wrap(fmt::format("chat_id {}", entry), std::move(err)));
  }
  void end() {
    std::scoped_lock lock(mu);
    --running;
    done.notify_all();
  }

  const SendOptions options;
  std::mutex mu;  // guards running, failures
  std::condition_variable done;
  size_t running = 0;
  std::vector<Error> failures;  // in the order the sends failed
};

// Ends the task's share of the call on every way out, exceptions included,
// so the waiting call never hangs.
struct EndSend {
  SendCall& call;
  ~EndSend() { call.end(); }
};

}  // namespace

Error SendTelegramImage(const std::string& chatID, raster::RasterImagePtr img, const SendOptions& options,
                        TaskRunner* tasks) {
  return SendTelegramImageWith(chatID, std::move(img), options, tasks,
                               [](const raster::RasterImage& image) { return raster::EncodePNG(image); });
}

Error SendTelegramImageWith(const std::string& chatID, raster::RasterImagePtr img, const SendOptions& options,
                            TaskRunner* tasks, const PNGEncoder& encode) {
  std::vector<std::string> entries;
  for (std::string_view entry : strings::SplitList(chatID)) entries.emplace_back(entry);
  if (entries.empty()) return Error::New(ErrorKind::kInvalid, "chatID is required");

  Result<std::shared_ptr<const std::string>> png = encodeDocument(img, encode);
  img.reset();  // the sends need only the bytes
  if (!png) {
    std::vector<Error> failures;
    for (const std::string& entry : entries) {
      failures.push_back(Error::Wrap(fmt::format("chat_id {}", entry), png.error()));
    }
    return Error::Join(std::move(failures));
  }

  ThreadGroup own;  // declared before the call's state: joined after the wait
  TaskRunner& runner = tasks != nullptr ? *tasks : own;
  auto call = std::make_shared<SendCall>(options);
  for (const std::string& entry : entries) {
    {
      std::scoped_lock lock(call->mu);
      ++call->running;
    }
    Error started = runner.Go(fmt::format("telegram send chat_id={}", entry), [call, png = *png, entry] {
      EndSend end{*call};
      try {
        if (Error err = sendTelegramImage(entry, *png, call->options); !err.ok()) call->fail(entry, std::move(err));
      } catch (const std::exception& e) {
        call->fail(entry, Error::New(fmt::format("send failed: {}", e.what())));
      } catch (...) {
        call->fail(entry, Error::New("send failed: unknown exception"));
      }
    });
    if (!started.ok()) {
      call->fail(entry, Error::Wrap("start send failed", std::move(started)));
      call->end();
    }
  }
  std::unique_lock lock(call->mu);
  call->done.wait(lock, [&] { return call->running == 0; });
  return Error::Join(std::move(call->failures));
}

Error CheckRelay(const SendOptions& options) { return checkRelayURL(options.relayURL); }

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
  // Unlike other switches this one ignores white space around the word,
  // takes "debug" as on, and is off for any value that is not a switch.
  const std::string value = env::Text(settings::kTelegramDebug);
  std::string_view word = strings::TrimSpace(value);
  if (strings::EqualFold(word, "debug")) return true;
  Result<bool> on = env::ParseOnOff(word);
  return on && *on;
}

}  // namespace varnel::tgsend
