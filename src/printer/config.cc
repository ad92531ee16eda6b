// The configuration file's format, shared by the loader and the
// configuration API.
#include "printer/config.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/netaddr.h"

namespace varnel::printer {
namespace {

// The eight keys of an entry in the file's order, and the fields they hold
// (fieldsOf, same order). Decoding, the file and the list answer all go
// through these two, for ConfigPrinter and PrinterConfig alike.
constexpr std::array<std::string_view, 8> kEntryKeys = {
    "address",     "paper_width",         "margin_bottom",  "header",
    "cut_command", "cash_drawer_command", "print_datetime", "telegram_chat_id",
};

template <class Entry>
auto fieldsOf(Entry& e) {
  return std::tie(e.Address, e.PaperWidth, e.MarginBottom, e.Header, e.CutCommand, e.CashDrawerCommand,
                  e.PrintDateTime, e.TelegramChatID);
}

// Calls f(key, field) for each of the eight keys, in order.
template <class Entry, class F>
void forEachField(Entry& e, F&& f) {
  auto fields = fieldsOf(e);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(kEntryKeys[I], std::get<I>(fields)), ...);
  }(std::make_index_sequence<kEntryKeys.size()>{});
}

// The optional keys: written only when the printer is not to be asked, and
// only when it has a backup.
constexpr std::string_view kStatusQueriesKey = "status_queries";
constexpr std::string_view kBackupKey = "backup";

// The record's own keys: the eight and the optional ones, and for the API's
// record its name first.
template <class F>
void forEachKey(ConfigPrinter& e, F&& f) {
  forEachField(e, f);
  f(kStatusQueriesKey, e.StatusQueries);
  f(kBackupKey, e.Backup);
}
template <class F>
void forEachKey(PrinterConfig& e, F&& f) {
  f(std::string_view("name"), e.Name);
  forEachField(e, f);
  f(kStatusQueriesKey, e.StatusQueries);
  f(kBackupKey, e.Backup);
}

// The optional keys after the eight, in `out` as `sep` + "key" + `colon`
// + value each, for the file and the list answer alike.
void appendOptionalKeys(std::string& out, bool statusQueries, const std::string& backup, std::string_view sep,
                        std::string_view colon) {
  if (!statusQueries) out += fmt::format("{}\"{}\"{}false", sep, kStatusQueriesKey, colon);
  if (!backup.empty()) {
    out += fmt::format("{}\"{}\"{}", sep, kBackupKey, colon);
    json::AppendQuoted(out, backup);
  }
}

// Decodes one entry object of `doc`; `typeName` names the record in type
// errors. Members are read in document order, so the first key of the wrong
// type is the error (every occurrence of a repeated key is read); keys the
// record does not know are skipped.
template <class Entry>
Result<Entry> decodeEntry(const json::Document& doc, const boost::json::value& v, std::string_view typeName) {
  Entry e;
  if (v.is_null()) return e;  // a null entry is a record of zero values
  if (!v.is_object()) return Fail(json::TypeError(v, "value", typeName));
  const boost::json::object& obj = v.get_object();
  for (const auto& member : obj) {
    Error err;
    forEachKey(e, [&](std::string_view key, auto& field) {
      if (key == member.key()) err = json::ReadField(doc, obj, key, field);
    });
    if (!err.ok()) return Fail(err);
  }
  // Unlike the other keys, a null here is no value at all: queries stay on.
  if (const boost::json::value* q = obj.if_contains(kStatusQueriesKey); q != nullptr && q->is_null()) {
    e.StatusQueries = true;
  }
  return e;
}

// Replaces bytes that are not UTF-8 by U+FFFD, as the file's encoder will,
// so that two names differing only in such bytes count as duplicates in
// the save's checks instead of becoming one key in the file.
std::string validUTF8(std::string s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  auto v = json::DecodeFirst(json::Quote(s));
  return v && v->is_string() ? std::string(v->get_string()) : s;
}

void appendValue(std::string& out, const std::string& s) { json::AppendQuoted(out, s); }
void appendValue(std::string& out, int64_t n) { out += fmt::format("{}", n); }
void appendValue(std::string& out, bool b) { out += b ? "true" : "false"; }

// The file's entry of an API record: the address joined with port 9100.
ConfigPrinter fileEntry(const PrinterConfig& pc) {
  ConfigPrinter cp;
  fieldsOf(cp) = fieldsOf(pc);
  cp.StatusQueries = pc.StatusQueries;
  cp.Backup = pc.Backup;
  cp.Address = netaddr::JoinHostPort(pc.Address, kPrinterPort);
  return cp;
}

// The keys of one file entry, one per line at `indent`.
void appendFileEntry(std::string& out, const ConfigPrinter& cp, std::string_view indent) {
  bool first = true;
  forEachField(cp, [&](std::string_view key, const auto& value) {
    if (!first) out += ",\n";
    first = false;
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    appendValue(out, value);
  });
  appendOptionalKeys(out, cp.StatusQueries, cp.Backup, fmt::format(",\n{}", indent), ": ");
  out += '\n';
}

}  // namespace

Error CheckBounds(const ConfigPrinter& cfg) {
  if (cfg.PaperWidth > kMaxPaperWidth) {
    return Error::New(ErrorKind::kInvalid, fmt::format("paper_width {} is out of range: at most {} dots",
                                                       cfg.PaperWidth, kMaxPaperWidth));
  }
  if (cfg.MarginBottom > kMaxMarginBottom) {
    return Error::New(ErrorKind::kInvalid, fmt::format("margin_bottom {} is out of range: at most {} rows",
                                                       cfg.MarginBottom, kMaxMarginBottom));
  }
  return Error();
}

bool StatusQueriesOn(std::string_view name, const ConfigPrinter& cfg) {
  return cfg.StatusQueries && name != kLabelPrinterName;
}

Result<std::map<std::string, ConfigPrinter>> DecodeConfig(std::string_view content) {
  Result<json::Document> doc = json::DecodeDocument(content);
  if (!doc) return Fail(doc.error());
  const boost::json::value& root = doc->root();
  std::map<std::string, ConfigPrinter> out;
  if (root.is_null()) return out;
  if (!root.is_object()) return Fail(json::TypeError(root, "value", "map[string]ConfigPrinter"));
  // A name given more than once counts with its last entry; the earlier
  // entries must decode too.
  for (const auto& member : root.get_object()) {
    for (const boost::json::value& earlier : doc->Earlier(member)) {
      if (auto entry = decodeEntry<ConfigPrinter>(*doc, earlier, "ConfigPrinter"); !entry) return Fail(entry.error());
    }
    Result<ConfigPrinter> entry = decodeEntry<ConfigPrinter>(*doc, member.value(), "ConfigPrinter");
    if (!entry) return Fail(entry.error());
    out[std::string(member.key())] = *std::move(entry);
  }
  return out;
}

Result<std::vector<PrinterConfig>> decodePrinterConfigs(std::string_view body) {
  Result<json::Document> doc = json::DecodeDocument(body);
  if (!doc) return Fail(doc.error());
  const boost::json::value& root = doc->root();
  std::vector<PrinterConfig> out;
  if (root.is_null()) return out;
  if (!root.is_array()) return Fail(json::TypeError(root, "value", "[]PrinterConfig"));
  for (const auto& elem : root.get_array()) {
    Result<PrinterConfig> pc = decodeEntry<PrinterConfig>(*doc, elem, "PrinterConfig");
    if (!pc) return Fail(pc.error());
    forEachKey(*pc, [](std::string_view, auto& field) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
        field = validUTF8(std::move(field));
      }
    });
    out.push_back(*std::move(pc));
  }
  return out;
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
    appendFileEntry(out, fileEntry(*pc), "        ");
    out += "    }";
  }
  out += "\n}";
  return out;
}

PrinterConfig listedPrinter(const std::string& name, const ConfigPrinter& cp) {
  PrinterConfig pc;
  pc.Name = name;
  fieldsOf(pc) = fieldsOf(cp);
  pc.StatusQueries = cp.StatusQueries;
  pc.Backup = cp.Backup;
  auto hp = netaddr::SplitHostPort(cp.Address);
  pc.Address = hp ? hp->host : cp.Address;
  pc.PaperWidth = effectivePaperWidth(cp.PaperWidth);
  // Unlike printing, the list shows a stored 0 as 0.
  pc.MarginBottom = cp.MarginBottom < 0 ? kDefaultMarginBottom : cp.MarginBottom;
  return pc;
}

std::string encodePrinterConfigList(const std::vector<PrinterConfig>& printers) {
  std::string out = "[";
  for (size_t i = 0; i < printers.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    json::AppendQuoted(out, printers[i].Name);
    forEachField(printers[i], [&](std::string_view key, const auto& value) {
      out += ",\"";
      out += key;
      out += "\":";
      appendValue(out, value);
    });
    appendOptionalKeys(out, printers[i].StatusQueries, printers[i].Backup, ",", ":");
    out += '}';
  }
  out += "]\n";
  return out;
}

}  // namespace varnel::printer
