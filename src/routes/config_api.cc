/*
 * Serves the configuration page, lists and saves the printer configuration file, and prints the
 * test page on a registered printer. Every API handler first checks allowConfigRequest and answers
 * a refused client through denyConfigAPIAccess. The file is only touched through s.Config(), whose
 * snapshot generation lets resetInvalidConfigFile leave alone a file that a save rewrote after the
 * failed read. A POST is validated, written, answered, and then reloadPrinters runs on a service
 * task. Blocking work (the save, the test print) runs after co_await r.ToWorker().
 */
#include "routes/config_api.h"

#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/netaddr.h"
#include "routes/epos.h"
#include "routes/local_access.h"
#include "routes/pages.h"
#include "printer/eprinter.h"
#include "service/service.h"

namespace varnel {
namespace {

// The shared success body of the save and the test print.
constexpr std::string_view kStatusOK = R"({"status":"ok"})";

void writeStatusOK(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kStatusOK);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// An empty string passes: its length 0 is even and there is nothing to scan, so callers test
// emptiness themselves. "1d5600" passes; "1d5" and "0x1d" do not.
bool isHexCommand(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// There are two passes because a backup may name a later entry, so every name must be in `seen`
// first. The first pass rewrites PaperWidth as it goes, so a list that fails later may already
// have normalised earlier entries.
Error validatePrinterConfigs(std::vector<printer::PrinterConfig>& printers) {
  // Names compare exactly: "Bar" and "bar" are two printers.
  std::set<std::string, std::less<>> seen;
  for (printer::PrinterConfig& pc : printers) {
    auto invalid = [](std::string text) { return Error::New(ErrorKind::kInvalid, std::move(text)); };
    if (pc.Name.empty()) return invalid("Printer name cannot be empty");
    if (!seen.insert(pc.Name).second) return invalid(fmt::format("Duplicate printer name: {}", pc.Name));
    if (!netaddr::ParseIP(pc.Address)) return invalid(fmt::format("Invalid IP address: {}", pc.Address));
    if (!pc.CutCommand.empty() && !isHexCommand(pc.CutCommand)) {
      return invalid(fmt::format("Invalid cut command hex for {}", pc.Name));
    }
    if (!pc.CashDrawerCommand.empty() && !isHexCommand(pc.CashDrawerCommand)) {
      return invalid(fmt::format("Invalid cash drawer command hex for {}", pc.Name));
    }
    // Only upper bounds are checked; the width is normalised by effectivePaperWidth after it
    // passes.
    if (pc.PaperWidth > printer::kMaxPaperWidth) return invalid(fmt::format("Invalid paper width for {}", pc.Name));
    if (pc.MarginBottom > printer::kMaxMarginBottom) {
      return invalid(fmt::format("Invalid margin bottom for {}", pc.Name));
    }
    pc.PaperWidth = printer::effectivePaperWidth(pc.PaperWidth);
  }
  // A backup is one step: any other receipt printer of the same save.
  for (const printer::PrinterConfig& pc : printers) {
    auto invalid = [](std::string text) { return Error::New(ErrorKind::kInvalid, std::move(text)); };
    if (pc.Backup.empty()) continue;
    // Tested before membership, so a self-reference gets its own message rather than "unknown".
    if (pc.Backup == pc.Name) return invalid(fmt::format("Printer {} cannot be its own backup", pc.Name));
    if (!seen.contains(pc.Backup)) {
      return invalid(fmt::format("Unknown backup printer for {}: {}", pc.Name, pc.Backup));
    }
    // This runs after the membership test, so it only fires when the label printer's name is in
    // the list.
    if (pc.Backup == printer::kLabelPrinterName) {
      return invalid(fmt::format("The label printer {} cannot be a backup", pc.Backup));
    }
  }
  // A default Error is success.
  return Error();
}

void configPageHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  serveLocalPage(s, w, r, kConfigPage);
}

http::Task configAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  // Before any byte of the body is read, and before "100 Continue".
  if (!allowConfigRequest(r)) {
    denyConfigAPIAccess(s, w, r);
    co_return;
  }
  if (r.method == "GET") {
    getConfigAPI(s, w, r);
  } else if (r.method == "POST") {
    // Only POST reads the body; GET and other methods never do.
    Result<std::string_view> body = co_await r.ReadBody();
    if (!body) {
      s.Log().logWarnf("invalid config payload from {}: {}", r.remoteAddr, body.error());
      http::Error(w, "Invalid request body", 400);
      co_return;
    }
    // The save writes the configuration file.
    co_await r.ToWorker();
    saveConfigAPI(s, w, r);
  } else {
    http::Error(w, "Method not allowed", 405);
  }
}

void getConfigAPI(Service& s, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  // A save may land between a read that failed to parse and the reset; the
  // reset then keeps the saved file, and it is read again to list it. Each
  // further read follows someone else's write, so the bound is reached only
  // while writes keep landing inside every parse.
  constexpr int kMaxReads = 10;
  // The loop is left only through a return. `read` counts from 1 so the tenth read ends it.
  for (int read = 1;; ++read) {
    ConfigFile::Snapshot snap = s.Config().Read();
    if (!snap.content) {
      // No file (or an unreadable one) lists as empty; it is not created.
      w.WriteHeader(200);
      w.Write("[]\n");
      return;
    }
    auto cfg = printer::DecodeConfig(*snap.content);
    if (cfg) {
      std::vector<printer::PrinterConfig> list;
      list.reserve(cfg->size());
      // The order of the list is the iteration order of the decoded map.
      for (const auto& [name, cp] : *cfg) list.push_back(printer::listedPrinter(name, cp));
      w.WriteHeader(200);
      w.Write(printer::encodePrinterConfigList(list));
      return;
    }
    // The generation of the snapshot that failed to parse, so a newer write is not reset.
    ConfigFile::ResetOutcome reset = s.Config().resetInvalidConfigFile(cfg.error(), snap.generation);
    if (reset == ConfigFile::ResetOutcome::kReset) {
      w.WriteHeader(200);
      w.Write("[]\n");
      return;
    }
    // kNewerWrite reads again; any other outcome gives 500 at once. If a write lands during each
    // of ten parses, the tenth read answers 500.
    if (reset != ConfigFile::ResetOutcome::kNewerWrite || read == kMaxReads) {
      http::Error(w, "Failed to parse config file", 500);
      return;
    }
  }
}

void saveConfigAPI(Service& s, http::ResponseWriter& w, http::Request& r) {
  // The body read by configAPIHandler before it moved to the worker.
  auto printers = printer::decodePrinterConfigs(r.Body());
  if (!printers) {
    s.Log().logWarnf("invalid config payload from {}: {}", r.remoteAddr, printers.error());
    http::Error(w, "Invalid request body", 400);
    return;
  }
  // Validation may rewrite paper widths, so the encoded file holds the normalised values.
  if (Error err = validatePrinterConfigs(*printers); !err.ok()) {
    http::Error(w, err.message(), 400);
    return;
  }
  std::string content = printer::encodeConfigFile(*printers);
  if (Error err = s.Config().Write(content); !err.ok()) {
    s.Log().logErrorf("failed to write config file: {}", err);
    http::Error(w, "Failed to write config file", 500);
    return;
  }
  s.Log().logInfof("config saved by {}: printers={}", r.remoteAddr, printers->size());
  (void)s.Go("config reload", [&s] { reloadPrinters(s); });  // a task that cannot start is logged by Go
  writeStatusOK(w);
}

void reloadPrinters(Service& s) {
  ConfigFile::Snapshot snap = s.Config().Read();
  // Reads the file once, as one snapshot, so the reset below can name the generation that was
  // loaded.
  Result<printer::PrinterMap> loaded = printer::LoadPrintersFrom(snap.content);
  if (!loaded) {
    // Only resets when no save has written the file since our read.
    (void)s.Config().resetInvalidConfigFile(loaded.error(), snap.generation);
    s.Log().logErrorf("reload printers: {}", loaded.error());
    return;
  }
  size_t count = loaded->size();
  // The registry is replaced as a whole by an immutable map. count is taken before the move
  // empties *loaded.
  s.ReplacePrinters(std::make_shared<const printer::PrinterMap>(std::move(*loaded)));
  s.Log().logInfof("printers reloaded: {}", count);
}

http::Task testPrintAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (!allowConfigRequest(r)) {
    denyConfigAPIAccess(s, w, r);
    co_return;
  }
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    co_return;
  }
  // The name and lookup are checked on the I/O thread, so 400 and 404 need no worker. Only the
  // blocking print moves.
  std::string name = r.PathValue("name");
  if (name.empty()) {
    http::Error(w, "Printer name is required", 400);
    co_return;
  }
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(name);
  if (!p) {
    s.Log().logWarnf("test page printer not found: {}", name);
    http::Error(w, "Printer not found", 404);
    co_return;
  }
  co_await r.ToWorker();
  // printTestPage writes no history entry, unlike the ePOS test print.
  if (Error err = printTestPage(*p); !err.ok()) {
    s.Log().logErrorf("test page failed: printer={} err={}", name, err);
    http::Error(w, "Failed to print test page", 500);
    co_return;
  }
  s.Log().logInfof("test page printed: {}", name);
  writeStatusOK(w);
}

}  // namespace varnel
