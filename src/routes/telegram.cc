#include "routes/telegram.h"

#include <string>
#include <utility>

#include "routes/epos.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_testpage.h"
#include "tgsend/send.h"
#include "base/strings.h"
#include "service/service.h"

namespace varnel {
namespace {

enum class SendKind { kImage, kTestPage };

// Sends one image to the chat-ID list as a background task, which owns the
// image and the chat-ID text, and logs how it ended.
void startSend(Service& s, SendKind kind, std::string chatID, raster::RasterImagePtr img, std::string remote) {
  s.Go([&s, kind, chatID = std::move(chatID), img = std::move(img), remote = std::move(remote)]() mutable {
    // Receipts are recorded in the history; test pages are not.
    std::shared_ptr<history::Recording> rec;
    if (kind == SendKind::kImage) {
      rec = s.History().Begin(history::Entry{.route = "telegram", .kind = std::string(history::kReceipt),
                                             .chats = chatID, .remote = std::move(remote),
                                             .width = img ? img->Width : 0, .height = img ? img->DataRows() : 0},
                              img);
      rec->Save();
    }
    Error err = tgsend::SendTelegramImage(chatID, std::move(img));
    if (rec) rec->Finish(err);
    if (kind == SendKind::kImage) {
      if (!err.ok()) {
        s.Log().logErrorf("telegram send image failed: chatID={} err={}", chatID, err);
      } else {
        s.Log().logInfof("telegram image sent: chatID={}", chatID);
      }
    } else {
      if (!err.ok()) {
        s.Log().logErrorf("telegram send test page failed: chatID={} err={}", chatID, err);
      } else {
        s.Log().logInfof("telegram test page sent: chatID={}", chatID);
      }
    }
  });
}

}  // namespace

bool isBlankChatID(std::string_view chatID) {
  return strings::TrimSpace(chatID).empty();
}

void telegramHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  setEposCORSHeaders(w);
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Private-Network", "true");
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  // Passed on and logged untrimmed; only blankness is decided here.
  std::string chatID = r.PathValue("chat_id");
  // The server has read the whole body before calling us and answers a
  // broken body itself, so there is no read failure to report here.
  s.Log().logInfof("telegram request: remote={} chatID={}", r.remoteAddr, chatID);

  const std::string& body = r.body;
  bool blank = isBlankChatID(chatID);
  if (!blank && body.find("image") != std::string::npos) {
    Result<raster::RasterImagePtr> img = raster::NewRasterImageFromXML(body);
    if (!img) {
      s.Log().logErrorf("telegram parse image failed: chatID={} err={}", chatID, img.error());
      http::Error(w, "Failed to parse image data", 500);
      return;
    }
    startSend(s, SendKind::kImage, chatID, std::move(*img), r.remoteAddr);
  } else if (!blank && body.find("Test print") != std::string::npos) {
    startSend(s, SendKind::kTestPage, chatID, raster::NewTestPageImage(), r.remoteAddr);
  } else if (!blank) {
    s.Log().logWarnf("telegram request ignored: unsupported command chatID={} body_size={}", chatID, body.size());
  } else {
    s.Log().logWarnf("telegram request ignored: empty chatID remote={}", r.remoteAddr);
  }
  writeEposSuccess(w);
}

}  // namespace varnel
