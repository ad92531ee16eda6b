// What the job routes tell the history about their jobs: the entry of a
// receipt or test page on a printer, and the order of a label list. The
// jobs themselves are carried out and recorded by service/jobs.h.
#pragma once

#include <string>
#include <string_view>

#include "printer/eprinter.h"
#include "service/jobs.h"

namespace varnel {

// The entry of a receipt or test page that `route` prints on the printer
// `name`: its size, and a pending Telegram copy when the printer sends one
// (the job copies every image that has pixels to the printer's chats).
history::Entry printerEntry(std::string_view route, std::string_view kind, const std::string& name,
                            const printer::EPrinter& p, const std::string& remote, const raster::RasterImage* img);

// The order of a label list that the label route `route` ("tspl01",
// "tspl02") prints on `printerName`: `body` is the request body, whose
// first JSON value is the list kept, and `program` the bytes for the printer.
JobOrder labelOrder(std::string_view route, const std::string& printerName, const std::string& remote,
                    std::string_view body, std::string program);

}  // namespace varnel
