#include "routes/telegram.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_testpage.h"
#include "routes/epos.h"
#include "service/jobs.h"
#include "service/service.h"
#include "tgsend/send.h"

namespace varnel {
namespace {

// Sends a receipt to the chat-ID list as a recorded job on a background
// task, and logs how it ended.
void sendImage(Service& s, std::string chatID, raster::RasterImagePtr img, std::string remote) {
  JobOrder order{history::Entry{.route = "telegram", .kind = std::string(history::kReceipt), .chats = chatID,
                                .remote = std::move(remote), .width = img ? img->Width : 0,
                                .height = img ? img->DataRows() : 0},
                 std::move(img), {}};
  (void)SendLater(s, std::move(order), [&s, chatID](const Error& err) {
    if (!err.ok()) {
      s.Log().logErrorf("telegram send image failed: chatID={} err={}", chatID, err);
    } else {
      s.Log().logInfof("telegram image sent: chatID={}", chatID);
    }
  });
}

// Sends the test page to the chat-ID list as a background task; test pages
// are not recorded.
void sendTestPage(Service& s, std::string chatID) {
  // A task that cannot start is logged by Go.
  (void)s.Go("telegram test page chatID=" + chatID, [&s, chatID]() mutable {
    Error err = tgsend::SendTelegramImage(chatID, raster::NewTestPageImage(), &s);
    if (!err.ok()) {
      s.Log().logErrorf("telegram send test page failed: chatID={} err={}", chatID, err);
    } else {
      s.Log().logInfof("telegram test page sent: chatID={}", chatID);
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
  // Nothing here blocks: the sends run on background tasks.
  bool blank = isBlankChatID(chatID);
  if (!blank && body.find("image") == std::string_view::npos &&
      body.find("Test print") == std::string_view::npos && isStatusDocument(body)) {
    // A till's status monitor: the chats are always there to take a receipt.
    // A blank chat id has none; its request is ignored as any other there.
    writeEposResponse(w, true, "", printer::kStatusReached);
    co_return;
  }
  s.Log().logInfof("telegram request: remote={} chatID={}", r.remoteAddr, chatID);

  if (!blank && body.find("image") != std::string_view::npos) {
    Result<raster::RasterImagePtr> img = raster::NewRasterImageFromXML(body);
    if (!img) {
      s.Log().logErrorf("telegram parse image failed: chatID={} err={}", chatID, img.error());
      http::Error(w, "Failed to parse image data", 500);
      co_return;
    }
    sendImage(s, chatID, std::move(*img), r.remoteAddr);
  } else if (!blank && body.find("Test print") != std::string_view::npos) {
    sendTestPage(s, chatID);
  } else if (!blank) {
    s.Log().logWarnf("telegram request ignored: unsupported command chatID={} body_size={}", chatID, body.size());
  } else {
    s.Log().logWarnf("telegram request ignored: empty chatID remote={}", r.remoteAddr);
  }
  writeEposSuccess(w);
}

}  // namespace varnel
