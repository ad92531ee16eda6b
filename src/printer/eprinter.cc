// The printer interface's status probe, building printers from
// configuration entries and loading the configuration file into a registry.
#include "printer/eprinter.h"

#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/net.h"
#include "printer/escpos.h"
#include "printer/tcp_printer.h"
#include "printer/utils.h"

namespace varnel::printer {
namespace {

const std::vector<uint8_t> kDefaultCutCommand = {0x1D, 0x56, 0x01};  // GS V 1: cut

void printLine(std::string_view text) { file::WriteStdout(fmt::format("{}\n", text)); }

}  // namespace

Result<std::optional<PrinterStatus>> EPrinter::ProbeStatus() const {
  if (!DialsAhead()) {
    if (Error err = Ping(); !err.ok()) return Fail(err);
    return std::nullopt;
  }
  Result<std::shared_ptr<net::Conn>> conn = DialRasterImage();
  if (!conn) return Fail(conn.error());
  std::optional<PrinterStatus> status = CheckStatus(**conn);
  (void)(*conn)->Close();  // nothing was written but the status questions
  return status;
}

std::shared_ptr<TCPPrinter> ConfigPrinter::NewPrinter() const { return NewPrinter(Timings{}); }

std::shared_ptr<TCPPrinter> ConfigPrinter::NewPrinter(const Timings& timings) const {
  TCPPrinter::Fields f;
  f.paperWidth = effectivePaperWidth(PaperWidth);
  f.marginBottom = effectiveMarginBottom(MarginBottom);
  // Built once here rather than at every print.
  if (!Header.empty()) f.headerCommand = GetStandardHeaderCmds(Header);
  Result<std::vector<uint8_t>> cut = DecodeHex(CutCommand);
  f.cutCommand = cut && !cut->empty() ? *std::move(cut) : kDefaultCutCommand;
  // An invalid drawer text gives no drawer bytes; no partial result is kept.
  if (Result<std::vector<uint8_t>> drawer = DecodeHex(CashDrawerCommand); drawer) {
    f.cashDrawerCommand = *std::move(drawer);
  }
  f.printDateTime = PrintDateTime;
  f.TelegramChatID = TelegramChatID;
  f.HostPort = Address;
  f.statusQueries = StatusQueries;
  f.backup = Backup;
  // The printer still loads; its raster prints fail with this error.
  f.invalidSetting = CheckBounds(*this);
  return std::make_shared<TCPPrinter>(std::move(f), timings);
}

Result<PrinterMap> LoadPrinters(const std::string& filename) {
  return LoadPrintersFrom(file::ReadFile(filename));
}

Result<PrinterMap> LoadPrintersFrom(const Result<std::string>& content) {
  if (!content) {
    printLine(fmt::format("Error opening config file: {}", content.error()));
    return Fail(content.error());
  }
  Result<std::map<std::string, ConfigPrinter>> entries = DecodeConfig(*content);
  if (!entries) {
    printLine(fmt::format("Error decoding config file: {}", entries.error()));
    return Fail(entries.error());
  }
  PrinterMap printers;
  for (const auto& [name, cfg] : *entries) {
    ConfigPrinter entry = cfg;
    entry.StatusQueries = StatusQueriesOn(name, cfg);
    printers[name] = entry.NewPrinter();
  }
  if (printers.empty()) {
    printLine("No printers configured");
    return Fail(Error::New("no printers configured or all failed to open"));
  }
  return printers;
}

}  // namespace varnel::printer
