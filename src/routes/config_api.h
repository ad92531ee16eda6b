// The configuration API ("/api/config", "/api/config/test/{name}") and the
// configuration page handler ("/config"). All three answer only local
// clients (local_access.h). The file's format, its decoding and the list
// answer are printer/config.h. The file itself is read and written only
// through Service::Config(), whose write generation keeps a reset after a
// failed parse from wiping a newer save.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "printer/config.h"

namespace varnel {

class Service;

// "/config": the configuration page for local clients, the refusal page
// for everyone else. Any method gets the page.
void configPageHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// "/api/config": GET lists, POST saves, anything else is 405. A refused
// client is answered before any of its body is read; the save runs on a
// worker.
http::Task configAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// "/api/config/test/{name}" (POST): prints the test page on a registered
// printer, on a worker, and answers once the print has returned.
http::Task testPrintAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// Lists the printers of the configuration file with display defaults. A
// file that fails to parse is reset and listed as []; when a save wrote it
// after that read, the reset keeps it and the file is read again (up to
// ten reads, then 500), so a file with printers never lists as [].
void getConfigAPI(Service& s, http::ResponseWriter& w, http::Request& r);

// Validates the posted list (the body configAPIHandler has read), rewrites
// the file and starts reloadPrinters on a background task of the service
// (Service::Go).
void saveConfigAPI(Service& s, http::ResponseWriter& w, http::Request& r);

// Rebuilds the registry from the file; on failure keeps the old registry,
// resets a file with invalid content (unless a save wrote it since it was
// read) and logs "reload printers: %v".
void reloadPrinters(Service& s);

// Checks the entries in order and gives the reply text of the first
// failure (kInvalid); a paper width or bottom margin above its bound
// (printer/config.h) is one, and so is a backup that names the printer
// itself, no printer of the list, or the label printer. Paper widths below
// 1 become 576.
Error validatePrinterConfigs(std::vector<printer::PrinterConfig>& printers);

// True for an even number of hexadecimal digits and nothing else.
bool isHexCommand(std::string_view s);

}  // namespace varnel
