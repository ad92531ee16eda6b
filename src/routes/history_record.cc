#include "routes/history_record.h"

#include <utility>

#include "base/json_writer.h"
#include "raster/raster_image.h"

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
  e.chats = p.TelegramChats();
  // The job sends no copy of an image without pixels.
  if (!e.chats.empty() && img != nullptr && img->SelectAll()) e.telegram = history::kCopyPending;
  return e;
}

JobOrder labelOrder(std::string_view route, const std::string& printerName, const std::string& remote,
                    std::string_view body, std::string program) {
  JobOrder order;
  order.entry.route = route;
  order.entry.kind = history::LabelKindOfRoute(route);
  order.entry.printer = printerName;
  order.entry.remote = remote;
  // The route has read this body already, so it holds a JSON list.
  if (Result<std::string> list = json::Compact(body)) order.entry.labels = std::move(*list);
  order.program = std::move(program);
  return order;
}

}  // namespace varnel
