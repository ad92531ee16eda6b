// The configuration API ("/api/config", "/api/config/test/{name}") and the
// configuration page handler ("/config"). All three answer only local
// clients (local_access.h). The file itself is read and written only
// through Service::Config(), whose write generation keeps a reset after a
// failed parse from wiping a newer save.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace varnel {

class Service;

// One printer as the API carries it: the file's entry plus its name, with
// an address that has no port.
struct PrinterConfig {
  std::string Name;
  std::string Address;
  int64_t PaperWidth = 0;
  int64_t MarginBottom = 0;
  std::string Header;
  std::string CutCommand;
  std::string CashDrawerCommand;
  bool PrintDateTime = false;
  std::string TelegramChatID;
};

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

// Lists the printers of the configuration file with display defaults.
void getConfigAPI(Service& s, http::ResponseWriter& w, http::Request& r);

// Validates the posted list (the body configAPIHandler has read), rewrites
// the file and starts reloadPrinters on a background task of the service
// (Service::Go).
void saveConfigAPI(Service& s, http::ResponseWriter& w, http::Request& r);

// Rebuilds the registry from the file; on failure keeps the old registry,
// resets a file with invalid content (unless a save wrote it since it was
// read) and logs "reload printers: %v".
void reloadPrinters(Service& s);

// Decodes the first JSON value of `body` as a list of PrinterConfig; JSON
// null is the empty list; unknown keys are ignored.
Result<std::vector<PrinterConfig>> decodePrinterConfigs(std::string_view body);

// Checks the entries in order and gives the reply text of the first
// failure (kInvalid). Paper widths below 1 become 576.
Error validatePrinterConfigs(std::vector<PrinterConfig>& printers);

// True for an even number of hexadecimal digits and nothing else.
bool isHexCommand(std::string_view s);

// The configuration file's bytes: names in byte order, four-space
// indentation, all eight keys, port 9100, no final line feed.
std::string encodeConfigFile(const std::vector<PrinterConfig>& printers);

// The list answer: compact JSON followed by a line feed.
std::string encodePrinterConfigList(const std::vector<PrinterConfig>& printers);

}  // namespace varnel
