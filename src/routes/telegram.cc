#include "routes/telegram.h"

#include <string>
#include <utility>

#include <fmt/format.h>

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
  std::string name = fmt::format("telegram {} chatID={}", kind == SendKind::kImage ? "image" : "test page", chatID);
  // A task that cannot start is logged by Go.
  (void)s.Go(std::move(name), [&s, kind, chatID = std::move(chatID), img = std::move(img),
                               remote = std::move(remote)]() mutable {
    // Receipts are recorded in the history; test pages are not.
    std::shared_ptr<history::Recording> rec;
    if (kind == SendKind::kImage) {
      rec = s.History().Begin(history::Entry{.route = "telegram", .kind = std::string(history::kReceipt),
                                             .chats = chatID, .remote = std::move(remote),
                                             .width = img ? img->Width : 0, .height = img ? img->DataRows() : 0},
                              img);
      rec->Save();
    }
    Error err = tgsend::SendTelegramImage(chatID, std::move(img), &s);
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

http::Task telegramHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (answerCORSPreamble(w, r, kEposCORS)) co_return;
  // Passed on and logged untrimmed; only blankness is decided here.
  std::string chatID = r.PathValue("chat_id");
  Result<std::string_view> read = co_await r.ReadBody();
  if (!read) {
    s.Log().logErrorf("telegram read body failed: chatID={} err={}", chatID, read.error());
    http::Error(w, "Failed to read request body", 500);
    co_return;
  }
  std::string_view body = *read;
  if (body.find("image") == std::string_view::npos && body.find("Test print") == std::string_view::npos &&
      isStatusDocument(body)) {
    // A till's status monitor: the chats are always there to take a receipt.
    writeEposResponse(w, true, "", printer::kStatusReached);
    co_return;
  }
  s.Log().logInfof("telegram request: remote={} chatID={}", r.remoteAddr, chatID);

  // Nothing here blocks: the sends run on background tasks.
  bool blank = isBlankChatID(chatID);
  if (!blank && body.find("image") != std::string_view::npos) {
    Result<raster::RasterImagePtr> img = raster::NewRasterImageFromXML(body);
    if (!img) {
      s.Log().logErrorf("telegram parse image failed: chatID={} err={}", chatID, img.error());
      http::Error(w, "Failed to parse image data", 500);
      co_return;
    }
    startSend(s, SendKind::kImage, chatID, std::move(*img), r.remoteAddr);
  } else if (!blank && body.find("Test print") != std::string_view::npos) {
    startSend(s, SendKind::kTestPage, chatID, raster::NewTestPageImage(), r.remoteAddr);
  } else if (!blank) {
    s.Log().logWarnf("telegram request ignored: unsupported command chatID={} body_size={}", chatID, body.size());
  } else {
    s.Log().logWarnf("telegram request ignored: empty chatID remote={}", r.remoteAddr);
  }
  writeEposSuccess(w);
}

}  // namespace varnel
