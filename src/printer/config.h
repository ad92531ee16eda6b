// The configuration file config.json: one printer's entry with its eight
// keys (and the optional "status_queries" and "backup") and their defaults,
// decoding with the loader's rules, the exact bytes a save writes, and the
// configuration API's record and listing of it. The loader (eprinter.h) and
// the configuration API both go through here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::printer {

class TCPPrinter;
struct Timings;

// What a stored value below 1 means.
constexpr int64_t kDefaultPaperWidth = 576;    // dots: 80 mm paper at 203 dpi
constexpr int64_t kDefaultMarginBottom = 120;  // rows: 15 mm of feed at 203 dpi

// Upper bounds of the two values that size what a print allocates (a page
// is fitted to the paper width, the margin is a blank image of that many
// rows). They are far beyond any printer: 2,400 dots is an 8-inch line at
// 300 dpi, wider than any receipt or label printer a till drives (58 mm
// paper is 384 dots, 80 mm 576, 112 mm 832 at 203 dpi; 4-inch labels at
// 300 dpi 1,248), and 4,800 rows is 60 cm of feed at 203 dpi where real
// margins are a few centimetres. A margin image is then at most 1.4 MB.
constexpr int64_t kMaxPaperWidth = 2400;    // dots
constexpr int64_t kMaxMarginBottom = 4800;  // rows

// The port the configuration API writes next to every address.
constexpr std::string_view kPrinterPort = "9100";

// The name of the label printer: the label routes print their TSPL programs
// to the printer of this name. It is never sent ESC/POS status queries
// (StatusQueriesOn), which a TSPL printer could read as the start of its
// next command line.
inline constexpr std::string_view kLabelPrinterName = "xp-236b";

// One printer's entry of the configuration file, as decoded. Absent keys
// leave the zero value (StatusQueries: true, also for a null); NewPrinter
// maps zero and invalid values to defaults.
struct ConfigPrinter {
  std::string Address{};            // "address": host:port of the raw port
  int64_t PaperWidth = 0;            // "paper_width": dots; below 1 means 576
  int64_t MarginBottom = 0;          // "margin_bottom": blank rows; below 1 means 120
  std::string Header{};              // "header": title on every page; empty for none
  std::string CutCommand{};          // "cut_command": hexadecimal; empty/invalid: 1D 56 01
  std::string CashDrawerCommand{};   // "cash_drawer_command": hexadecimal; invalid: none
  bool PrintDateTime = false;        // "print_datetime"
  std::string TelegramChatID{};      // "telegram_chat_id": comma-separated chat ids
  // "status_queries": false for a printer whose answers to DLE EOT cannot
  // be trusted; it is then never asked. Written only when false, so the
  // files of earlier versions read the same.
  bool StatusQueries = true;
  // "backup": the name of the printer a receipt goes to when this one
  // cannot take it; empty for none. Written only when set.
  std::string Backup{};

  friend bool operator==(const ConfigPrinter&, const ConfigPrinter&) = default;

  // Builds the printer of this entry; never fails and leaves the entry as
  // it is. A value above its bound (CheckBounds) gives a printer whose
  // raster prints fail with that error. Defined in eprinter.cc.
  std::shared_ptr<TCPPrinter> NewPrinter() const;
  // The same with other timings (tests use short ones).
  std::shared_ptr<TCPPrinter> NewPrinter(const Timings& timings) const;
};

// One printer as the configuration API carries it: the entry's fields plus
// the name, with an address that has no port.
struct PrinterConfig {
  std::string Name{};
  std::string Address{};
  int64_t PaperWidth = 0;
  int64_t MarginBottom = 0;
  std::string Header{};
  std::string CutCommand{};
  std::string CashDrawerCommand{};
  bool PrintDateTime = false;
  std::string TelegramChatID{};
  bool StatusQueries = true;  // "status_queries", given only when false
  std::string Backup{};       // "backup", given only when set
};

// Whether the printer configured under `name` as `cfg` is sent real-time
// status queries: not when its entry turns them off, and never the label
// printer.
bool StatusQueriesOn(std::string_view name, const ConfigPrinter& cfg);

// The paper width and bottom margin a stored value prints with: below 1
// means the default.
constexpr int64_t effectivePaperWidth(int64_t stored) { return stored < 1 ? kDefaultPaperWidth : stored; }
constexpr int64_t effectiveMarginBottom(int64_t stored) { return stored < 1 ? kDefaultMarginBottom : stored; }

// Describes the first of PaperWidth and MarginBottom that is above its
// bound (kInvalid); success when both are within them. Values below 1 are
// never out of range: they mean the defaults.
Error CheckBounds(const ConfigPrinter& cfg);

// Decodes the configuration file's content: the first JSON value must be an
// object of printer entries (null gives none). Unknown keys are ignored, a
// later duplicate name wins, a value of the wrong type anywhere is a
// kJSONType error (within an entry, the first such key in document order);
// syntax errors, an empty and a truncated text give the kinds of
// json::DecodeFirst. Prints nothing.
Result<std::map<std::string, ConfigPrinter>> DecodeConfig(std::string_view content);

// Decodes the first JSON value of a save's body as a list of PrinterConfig
// with the same rules per entry ("name" added; a missing or null
// "status_queries" leaves queries on, a missing or null "backup" is none);
// JSON null is the empty list. Texts that are not UTF-8 get U+FFFD for
// their bad bytes, as the file will hold them.
Result<std::vector<PrinterConfig>> decodePrinterConfigs(std::string_view body);

// The configuration file's bytes for a validated list: names in byte
// order, four-space indentation, all eight keys in their order, then
// "status_queries": false for a printer that is not to be asked and
// "backup" for a printer that has one, the
// address joined with port 9100, "<", ">", "&" escaped, no final line feed;
// "{}" for an empty list.
std::string encodeConfigFile(const std::vector<PrinterConfig>& printers);

// A file entry as the configuration API lists it: the port dropped (an
// address that does not split is given whole), a paper width below 1 shown
// as 576 and a bottom margin below 0 as 120 (0 stays 0).
PrinterConfig listedPrinter(const std::string& name, const ConfigPrinter& cp);

// The list answer: compact JSON of every record with all its keys
// ("status_queries" only when false, "backup" only when set), followed by a
// line feed.
std::string encodePrinterConfigList(const std::vector<PrinterConfig>& printers);

}  // namespace varnel::printer
