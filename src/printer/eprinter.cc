// Printer interfaces and the configuration file.
#include "printer/eprinter.h"

#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "printer/escpos.h"
#include "printer/tcp_printer.h"
#include "printer/utils.h"

namespace varnel::printer {
namespace {

constexpr int64_t kDefaultPaperWidth = 576;
constexpr int64_t kDefaultMarginBottom = 120;
const std::vector<uint8_t> kDefaultCutCommand = {0x1D, 0x56, 0x01};  // GS V 1: cut

// Decodes one printer object. Keys the entry does not know are skipped.
Result<ConfigPrinter> decodeEntry(const boost::json::value& v) {
  ConfigPrinter cfg;
  if (v.is_null()) return cfg;
  if (!v.is_object()) return Fail(json::TypeError(v, "value", "ConfigPrinter"));
  // Later duplicates of a key overwrite earlier ones, in document order.
  for (const auto& member : v.get_object()) {
    std::string_view key = member.key();
    const boost::json::value& field = member.value();
    Error err;
    auto readString = [&](std::string& out) {
      if (auto r = json::ReadString(field, key)) out = *std::move(r); else err = r.error();
    };
    auto readInt = [&](int64_t& out) {
      if (auto r = json::ReadInt64(field, key)) out = *r; else err = r.error();
    };
    if (key == "address") readString(cfg.Address);
    else if (key == "paper_width") readInt(cfg.PaperWidth);
    else if (key == "margin_bottom") readInt(cfg.MarginBottom);
    else if (key == "header") readString(cfg.Header);
    else if (key == "cut_command") readString(cfg.CutCommand);
    else if (key == "cash_drawer_command") readString(cfg.CashDrawerCommand);
    else if (key == "print_datetime") {
      if (auto r = json::ReadBool(field, key)) cfg.PrintDateTime = *r; else err = r.error();
    } else if (key == "telegram_chat_id") readString(cfg.TelegramChatID);
    if (!err.ok()) return Fail(err);
  }
  return cfg;
}

void printLine(std::string_view text) { file::WriteStdout(fmt::format("{}\n", text)); }

}  // namespace

std::shared_ptr<TCPPrinter> ConfigPrinter::NewPrinter() { return NewPrinter(Timings{}); }

std::shared_ptr<TCPPrinter> ConfigPrinter::NewPrinter(const Timings& timings) {
  if (PaperWidth < 1) PaperWidth = kDefaultPaperWidth;
  if (MarginBottom < 1) MarginBottom = kDefaultMarginBottom;

  TCPPrinter::Fields f;
  f.paperWidth = PaperWidth;
  f.marginBottom = MarginBottom;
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
  return std::make_shared<TCPPrinter>(std::move(f), timings);
}

Result<std::map<std::string, ConfigPrinter>> DecodeConfig(std::string_view content) {
  Result<boost::json::value> doc = json::DecodeFirst(content);
  if (!doc) return Fail(doc.error());
  std::map<std::string, ConfigPrinter> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail(json::TypeError(*doc, "value", "map[string]ConfigPrinter"));
  // The parser keeps every member in document order, so assigning in turn
  // makes a later duplicate name win.
  for (const auto& member : doc->get_object()) {
    Result<ConfigPrinter> entry = decodeEntry(member.value());
    if (!entry) return Fail(entry.error());
    out[std::string(member.key())] = *std::move(entry);
  }
  return out;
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
  for (auto& [name, cfg] : *entries) {
    ConfigPrinter copy = cfg;
    printers[name] = copy.NewPrinter();
  }
  if (printers.empty()) {
    printLine("No printers configured");
    return Fail(Error::New("no printers configured or all failed to open"));
  }
  return printers;
}

}  // namespace varnel::printer
