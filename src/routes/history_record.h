// How the job routes record their jobs in the print history: the entry of
// a job, and running a receipt's print job with its recording. Everything
// here that writes runs on a background task, after the reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "printer/eprinter.h"
#include "service/history.h"

namespace varnel {

class Service;

// The entry of a receipt or test page that `route` prints on the printer
// `name`: its size, and a pending Telegram copy when the printer sends one
// (the job copies every image that has pixels to the printer's chats).
history::Entry printerEntry(std::string_view route, std::string_view kind, const std::string& name,
                            const printer::EPrinter& p, const std::string& remote, const raster::RasterImage* img);

// Runs the print job of `img` on `conn` and records it: the image is taken
// before the job (which fits pages in place), the pages are reported as they
// end, and the entry is written when the job ends (or loses a page). Call it
// on the background task that prints. Returns the job's error.
Error runRecordedPrint(Service& s, history::Entry entry, const printer::AsyncRasterPrinter& p,
                       raster::RasterImagePtr img, std::shared_ptr<net::Conn> conn);

// The kind of the label lists of a label route ("tspl01" gives label01).
std::string_view labelKind(std::string_view route);

// Records a label list that was handed to the label printer, with the
// print's outcome, on a background task of its own. `body` is the request
// body; its first JSON value is the list kept.
void recordLabels(Service& s, history::Entry entry, std::string body, const Error& printErr);

}  // namespace varnel
