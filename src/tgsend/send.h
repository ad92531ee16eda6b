// Sends receipt images to Telegram chats as PNG documents, through an HTTPS
// relay of the Bot API method sendDocument.
//
// The relay is named by the environment:
//   VARNEL_TELEGRAM_RELAY_URL  the relay's https URL (ends in /sendDocument)
//   VARNEL_TELEGRAM_CA_FILE    optional PEM bundle of certificate authorities
//                              trusted besides the system's own
//   TGSEND_DEBUG               "1", "on", "yes", "true" or "debug" prints every
//                              reply of the relay to standard output
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/settings.h"
#include "base/tasks.h"
#include "raster/raster_image.h"

namespace varnel::tgsend {

inline constexpr const char* kRelayURLVariable = settings::kTelegramRelayURL.name;
inline constexpr const char* kCAFileVariable = settings::kTelegramCAFile.name;
inline constexpr const char* kDebugVariable = settings::kTelegramDebug.name;

// Overall limit of one request: connecting, TLS, sending, redirects and
// reading the reply.
inline constexpr auto kSendTimeLimit = std::chrono::seconds(30);
// Bytes of a reply body that are read; the rest is dropped.
inline constexpr size_t kMaxReplyBytes = 65536;

// Where and how the sends of one call go.
struct SendOptions {
  std::string relayURL;  // must be https; empty means not configured
  std::string caFile;    // extra trusted CAs (PEM); empty for none
  std::chrono::milliseconds timeLimit = kSendTimeLimit;
};

// The options named by the environment, read afresh at every call.
SendOptions OptionsFromEnvironment();

// Sends img as a PNG document to every chat in the comma-separated chat-ID
// list (entries trimmed, empty ones skipped, duplicates kept). The image is
// encoded once, as a 1-bit palette PNG, and every chat's send gets the same
// bytes; each send is a task of its own on `tasks` ("telegram send
// chat_id=<id>"), or, when `tasks` is null, on threads this call owns.
// Blocks until all sends end. Returns success when every send succeeded,
// "chatID is required" when the list names no chat, else the failures
// "chat_id <id>: <cause>" joined one per line in the order they happened.
// A send that got no reply is of kind kNetwork, kTimeout when the time limit
// passed. img is only read; the caller must not change it until this returns.
Error SendTelegramImage(const std::string& chatID, raster::RasterImagePtr img, TaskRunner* tasks = nullptr);

// The same with explicit options instead of the environment.
Error SendTelegramImage(const std::string& chatID, raster::RasterImagePtr img, const SendOptions& options,
                        TaskRunner* tasks = nullptr);

// Whether sends with these options can be made at all: the relay URL is set
// and https. The error says what is missing
// ("VARNEL_TELEGRAM_RELAY_URL is not set"). Makes no request.
Error CheckRelay(const SendOptions& options);

// The document's file name for a send at time t: the time at UTC+07:00 as
// YYYYMMDDhhmm followed by ".png".
std::string PNGFileName(std::chrono::system_clock::time_point t);

}  // namespace varnel::tgsend
