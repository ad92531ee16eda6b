#include "routes/config_api.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "routes/epos.h"
#include "routes/local_access.h"
#include "routes/pages.h"
#include "printer/eprinter.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr int64_t kDefaultPaperWidth = 576;
constexpr int64_t kDefaultMarginBottom = 120;
constexpr std::string_view kPrinterPort = "9100";
constexpr std::string_view kStatusOK = R"({"status":"ok"})";

void writeStatusOK(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kStatusOK);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Replaces bytes that are not UTF-8 by U+FFFD, as the file's encoder will,
// so that two names differing only in such bytes count as duplicates here
// instead of becoming one key in the file.
std::string validUTF8(std::string s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  auto v = json::DecodeFirst(json::Quote(s));
  return v && v->is_string() ? std::string(v->get_string()) : s;
}

Result<PrinterConfig> decodePrinterConfig(const boost::json::value& v) {
  PrinterConfig pc;
  if (v.is_null()) return pc;  // a null element is a record of zero values
  if (!v.is_object()) return Fail(json::TypeError(v, "value", "PrinterConfig"));
  const auto& obj = v.get_object();
  auto str = [&](std::string_view key, std::string& out) -> Error {
    if (auto it = obj.find(key); it != obj.end()) {
      auto r = json::ReadString(it->value(), key);
      if (!r) return r.error();
      out = validUTF8(std::move(*r));
    }
    return Error();
  };
  auto num = [&](std::string_view key, int64_t& out) -> Error {
    if (auto it = obj.find(key); it != obj.end()) {
      auto r = json::ReadInt64(it->value(), key);
      if (!r) return r.error();
      out = *r;
    }
    return Error();
  };
  Error errs[] = {
      str("name", pc.Name),
      str("address", pc.Address),
      num("paper_width", pc.PaperWidth),
      num("margin_bottom", pc.MarginBottom),
      str("header", pc.Header),
      str("cut_command", pc.CutCommand),
      str("cash_drawer_command", pc.CashDrawerCommand),
      str("telegram_chat_id", pc.TelegramChatID),
  };
  for (Error& err : errs) {
    if (!err.ok()) return Fail(std::move(err));
  }
  if (auto it = obj.find("print_datetime"); it != obj.end()) {
    auto r = json::ReadBool(it->value(), "print_datetime");
    if (!r) return Fail(r.error());
    pc.PrintDateTime = *r;
  }
  return pc;
}

// The eight keys of one file entry, in their fixed order, at `indent`.
void appendFileEntry(std::string& out, const PrinterConfig& pc, std::string_view indent) {
  auto key = [&](std::string_view k) {
    out += indent;
    out += '"';
    out += k;
    out += "\": ";
  };
  key("address");
  json::AppendQuoted(out, netaddr::JoinHostPort(pc.Address, kPrinterPort));
  out += ",\n";
  key("paper_width");
  out += fmt::format("{},\n", pc.PaperWidth);
  key("margin_bottom");
  out += fmt::format("{},\n", pc.MarginBottom);
  key("header");
  json::AppendQuoted(out, pc.Header);
  out += ",\n";
  key("cut_command");
  json::AppendQuoted(out, pc.CutCommand);
  out += ",\n";
  key("cash_drawer_command");
  json::AppendQuoted(out, pc.CashDrawerCommand);
  out += ",\n";
  key("print_datetime");
  out += pc.PrintDateTime ? "true" : "false";
  out += ",\n";
  key("telegram_chat_id");
  json::AppendQuoted(out, pc.TelegramChatID);
  out += '\n';
}

// A file entry as the API lists it: the port dropped, display defaults.
PrinterConfig listedPrinter(const std::string& name, const printer::ConfigPrinter& cp) {
  PrinterConfig pc;
  pc.Name = name;
  auto hp = netaddr::SplitHostPort(cp.Address);
  pc.Address = hp ? hp->host : cp.Address;
  pc.PaperWidth = cp.PaperWidth < 1 ? kDefaultPaperWidth : cp.PaperWidth;
  pc.MarginBottom = cp.MarginBottom < 0 ? kDefaultMarginBottom : cp.MarginBottom;
  pc.Header = cp.Header;
  pc.CutCommand = cp.CutCommand;
  pc.CashDrawerCommand = cp.CashDrawerCommand;
  pc.PrintDateTime = cp.PrintDateTime;
  pc.TelegramChatID = cp.TelegramChatID;
  return pc;
}

}  // namespace

bool isHexCommand(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

Result<std::vector<PrinterConfig>> decodePrinterConfigs(std::string_view body) {
  auto v = json::DecodeFirst(body);
  if (!v) return Fail(v.error());
  std::vector<PrinterConfig> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(json::TypeError(*v, "value", "[]PrinterConfig"));
  for (const auto& elem : v->get_array()) {
    auto pc = decodePrinterConfig(elem);
    if (!pc) return Fail(pc.error());
    out.push_back(std::move(*pc));
  }
  return out;
}

Error validatePrinterConfigs(std::vector<PrinterConfig>& printers) {
  std::set<std::string, std::less<>> seen;
  for (PrinterConfig& pc : printers) {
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
    if (pc.PaperWidth < 1) pc.PaperWidth = kDefaultPaperWidth;
  }
  return Error();
}

std::string encodeConfigFile(const std::vector<PrinterConfig>& printers) {
  // std::string compares bytes as unsigned, which is the file's key order.
  std::map<std::string_view, const PrinterConfig*> byName;
  for (const PrinterConfig& pc : printers) byName[pc.Name] = &pc;
  if (byName.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, pc] : byName) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    json::AppendQuoted(out, name);
    out += ": {\n";
    appendFileEntry(out, *pc, "        ");
    out += "    }";
  }
  out += "\n}";
  return out;
}

std::string encodePrinterConfigList(const std::vector<PrinterConfig>& printers) {
  std::string out = "[";
  for (size_t i = 0; i < printers.size(); ++i) {
    const PrinterConfig& pc = printers[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    json::AppendQuoted(out, pc.Name);
    out += ",\"address\":";
    json::AppendQuoted(out, pc.Address);
    out += fmt::format(",\"paper_width\":{},\"margin_bottom\":{},\"header\":", pc.PaperWidth, pc.MarginBottom);
    json::AppendQuoted(out, pc.Header);
    out += ",\"cut_command\":";
    json::AppendQuoted(out, pc.CutCommand);
    out += ",\"cash_drawer_command\":";
    json::AppendQuoted(out, pc.CashDrawerCommand);
    out += fmt::format(",\"print_datetime\":{},\"telegram_chat_id\":", pc.PrintDateTime);
    json::AppendQuoted(out, pc.TelegramChatID);
    out += '}';
  }
  out += "]\n";
  return out;
}

void configPageHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (!allowConfigRequest(r)) {
    denyConfigAccess(s, w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(kConfigPage);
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
  ConfigFile::Snapshot snap = s.Config().Read();
  w.Header().Set("Content-Type", "application/json");
  if (!snap.content) {
    // No file (or an unreadable one) lists as empty; it is not created.
    w.WriteHeader(200);
    w.Write("[]\n");
    return;
  }
  auto cfg = printer::DecodeConfig(*snap.content);
  if (!cfg) {
    // The reset keeps the file when a save wrote it after our read.
    if (s.Config().resetInvalidConfigFile(cfg.error(), snap.generation)) {
      w.WriteHeader(200);
      w.Write("[]\n");
    } else {
      http::Error(w, "Failed to parse config file", 500);
    }
    return;
  }
  std::vector<PrinterConfig> list;
  list.reserve(cfg->size());
  for (const auto& [name, cp] : *cfg) list.push_back(listedPrinter(name, cp));
  w.WriteHeader(200);
  w.Write(encodePrinterConfigList(list));
}

void saveConfigAPI(Service& s, http::ResponseWriter& w, http::Request& r) {
  auto printers = decodePrinterConfigs(r.Body());
  if (!printers) {
    s.Log().logWarnf("invalid config payload from {}: {}", r.remoteAddr, printers.error());
    http::Error(w, "Invalid request body", 400);
    return;
  }
  if (Error err = validatePrinterConfigs(*printers); !err.ok()) {
    http::Error(w, err.message(), 400);
    return;
  }
  std::string content = encodeConfigFile(*printers);
  if (Error err = s.Config().Write(content); !err.ok()) {
    s.Log().logErrorf("failed to write config file: {}", err);
    http::Error(w, "Failed to write config file", 500);
    return;
  }
  s.Log().logInfof("config saved by {}: printers={}", r.remoteAddr, printers->size());
  s.Go([&s] { reloadPrinters(s); });
  writeStatusOK(w);
}

void reloadPrinters(Service& s) {
  ConfigFile::Snapshot snap = s.Config().Read();
  Result<printer::PrinterMap> loaded = printer::LoadPrintersFrom(snap.content);
  if (!loaded) {
    // Only resets when no save has written the file since our read.
    (void)s.Config().resetInvalidConfigFile(loaded.error(), snap.generation);
    s.Log().logErrorf("reload printers: {}", loaded.error());
    return;
  }
  size_t count = loaded->size();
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
  if (Error err = printTestPage(*p); !err.ok()) {
    s.Log().logErrorf("test page failed: printer={} err={}", name, err);
    http::Error(w, "Failed to print test page", 500);
    co_return;
  }
  s.Log().logInfof("test page printed: {}", name);
  writeStatusOK(w);
}

}  // namespace varnel
