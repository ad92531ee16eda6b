#include "routes/history_record.h"

#include <utility>

#include "base/net.h"
#include "base/strings.h"
#include "printer/tcp_printer.h"
#include "raster/raster_image.h"
#include "service/service.h"

namespace varnel {

history::Entry printerEntry(std::string_view route, std::string_view kind, const std::string& name,
                            const printer::EPrinter& p, const std::string& remote, const raster::RasterImage* img) {
  history::Entry e;
  e.route = route;
  e.kind = kind;
  e.printer = name;
  e.remote = remote;
  if (img != nullptr) {
    e.width = img->Width;
    e.height = img->DataRows();
  }
  if (const auto* tcp = dynamic_cast<const printer::TCPPrinter*>(&p)) {
    e.chats = std::string(strings::TrimSpace(tcp->fields().TelegramChatID));
    // The job sends no copy of an image without pixels.
    if (!e.chats.empty() && img != nullptr && img->SelectAll()) e.telegram = history::kCopyPending;
  }
  return e;
}

Error runRecordedPrint(Service& s, history::Entry entry, const printer::AsyncRasterPrinter& p,
                       raster::RasterImagePtr img, std::shared_ptr<net::Conn> conn) {
  std::shared_ptr<history::Recording> rec = s.History().Begin(std::move(entry), img);
  rec->Save();
  Error err = p.PrintRasterImageWithConnObserved(std::move(conn), std::move(img), rec->Observer());
  rec->Finish(err);
  return err;
}

std::string_view labelKind(std::string_view route) {
  return route == "tspl02" ? history::kLabel02 : history::kLabel01;
}

void recordLabels(Service& s, history::Entry entry, std::string body, const Error& printErr) {
  if (!s.History().Enabled()) return;
  (void)s.Go("history labels", [&s, entry = std::move(entry), body = std::move(body), printErr]() mutable {
    // The route has read this body already, so it holds a JSON list.
    if (Result<std::string> list = history::CompactJSON(body)) entry.labels = std::move(*list);
    std::shared_ptr<history::Recording> rec = s.History().Begin(std::move(entry));
    rec->Finish(printErr);
    rec->Save();
  });
}

}  // namespace varnel
