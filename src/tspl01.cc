/*
 * Serves the price-label endpoint: it decodes a JSON array of label objects, turns them into one
 * TSPL program of text lines ending in CRLF, and sends that program raw to the label printer.
 * serveLabelRequest holds the request flow shared by label routes and gets its label-specific work
 * through two closures on LabelRoute. tsplHandler01's closures share the decoded labels by
 * reference, so decode must run before build. Each outcome answers with one of the fixed JSON
 * replies or a print-failure reply.
 */
#include "tspl01.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "tspl02.h"
#include "varnel.h"

namespace varnel {
namespace {

// Fixed reply bodies; the failure ones go out through http::Error with the status chosen in
// serveLabelRequest.
constexpr std::string_view kPrintedReply = R"({"success":true,"msg":"Labels printed successfully"})";
constexpr std::string_view kMethodNotAllowedReply = R"({"success":false,"msg":"Method not allowed"})";
constexpr std::string_view kInvalidBodyReply = R"({"success":false,"msg":"Invalid request body"})";
constexpr std::string_view kNoLabelsReply = R"({"success":false,"msg":"No labels provided"})";
constexpr std::string_view kPrinterNotFoundReply = R"({"success":false,"msg":"Printer not found"})";

// Reads `key` of `obj` with `read` into `out`; a missing key leaves `out`.
template <class T, class Reader>
Error readField(const boost::json::object& obj, std::string_view key, Reader read, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error();
  Result<T> v = read(it->value(), key);
  // A value of the wrong type ends the whole decode, and out keeps its earlier value.
  if (!v) return std::move(v.error());
  out = std::move(*v);
  return Error();
}

}  // namespace

const std::vector<std::string_view>& tsplPreamble() {
  // Built once and shared. It sets up a 40 mm by 30 mm label and ends with CLS, so the image
  // buffer is clear before the first label's commands.
  static const std::vector<std::string_view> kPreamble = {
      "SIZE 40 mm, 30 mm", "GAP 2 mm, 0",    "DIRECTION 1",
      "REFERENCE 0,0",     "OFFSET 0 mm",    "SET PEEL OFF",
      "SET CUTTER OFF",    "SET PARTIAL_CUTTER OFF", "SET TEAR ON",
      "DENSITY 8",         "SPEED 4",        "CLS",
  };
  return kPreamble;
}

std::string tsplQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Line breaks are dropped because the program is line-based and a CR or LF would split a
  // command. A quote becomes \["], so 5" tile is written as 5\["] tile.
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"') {
      out += R"(\["])";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string joinTSPLLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    // Every line, the last included, ends in CRLF; no lines give an empty string.
    out += line;
    out += "\r\n";
  }
  return out;
}

int getTextDisplayLength(std::string_view text) {
  int length = 0;
  size_t i = 0;
  // Counts columns: 1 for ASCII and 2 for any other code point, so "Tea" plus one CJK character
  // measures 5.
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(text, i, cp);
    if (n == 0) {
      // An invalid byte stands for U+FFFD, which is wide.
      length += 2;
      i += 1;
    } else {
      length += cp > 127 ? 2 : 1;
      i += n;
    }
  }
  return length;
}

int calculateCenterX(std::string_view text) {
  // The width is measured on the raw name, not the quoted one. Text wider than the label gives a
  // negative x, which is clamped to 0 so the text starts at the left edge.
  int x = (kLabelWidthDots - kCharWidthDots * getTextDisplayLength(text)) / 2;
  return x < 0 ? 0 : x;
}

std::vector<std::string> toTSPL(const label01& l) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(R"(TEXT {},10,"TSS24.BF2",0,1,1,"{}")", calculateCenterX(l.Name),
                              gb18030(tsplQuoted(l.Name))));
  // A barcode of any length other than 13 bytes is left off without an error.
  if (l.Barcode.size() == 13) {
    lines.push_back(fmt::format(R"(BARCODE 60,60,"EAN13",60,1,0,2,2,"{}")", tsplQuoted(l.Barcode)));
  }
  // The price always shows two decimals: 3.5 prints as $3.50.
  lines.push_back(fmt::format(R"(TEXT 80,160,"TSS24.BF2",0,2,2,"${:.2f}")", l.Price));
  return lines;
}

std::string toTSPL(const label01List& labels) {
  // No labels give an empty program instead of a bare preamble.
  if (labels.empty()) return "";
  std::vector<std::string> lines(tsplPreamble().begin(), tsplPreamble().end());
  for (const label01& l : labels) {
    std::vector<std::string> own = toTSPL(l);
    lines.insert(lines.end(), own.begin(), own.end());
    // Copies below 1 (0 or -3) print once.
    lines.push_back(fmt::format("PRINT {},1", l.Copies < 1 ? 1 : l.Copies));
    // With several labels, CLS clears the buffer so the next label is not drawn over this one. A
    // single label relies on the preamble's CLS.
    if (labels.size() > 1) lines.emplace_back("CLS");
  }
  return joinTSPLLines(lines);
}

Result<std::vector<boost::json::object>> decodeLabelObjects(std::string_view body, std::string_view listType,
                                                            std::string_view labelType) {
  Result<boost::json::value> doc = json::DecodeFirst(body);
  if (!doc) return Fail(doc.error());
  std::vector<boost::json::object> out;
  // A top-level null counts as an empty list, so the handler answers "No labels provided".
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(json::TypeError(*doc, "value", listType));
  for (boost::json::value& v : doc->get_array()) {
    if (v.is_null()) {
      // A null entry becomes an empty object, which decodes to a label with every field left at
      // its default.
      out.emplace_back();
    } else if (v.is_object()) {
      out.push_back(std::move(v.get_object()));
    } else {
      return Fail(json::TypeError(v, "value", labelType));
    }
  }
  return out;
}

Result<label01List> decodeLabel01List(std::string_view body) {
  auto objects = decodeLabelObjects(body, "label01List", "label01");
  if (!objects) return Fail(objects.error());
  label01List labels;
  // Absent keys keep label01's defaults. The first mistyped field fails the whole list.
  for (const boost::json::object& obj : *objects) {
    label01 l;
    if (Error err = readField(obj, "name", json::ReadString, l.Name); !err.ok()) return Fail(err);
    if (Error err = readField(obj, "barcode", json::ReadString, l.Barcode); !err.ok()) return Fail(err);
    if (Error err = readField(obj, "price", json::ReadFloat64, l.Price); !err.ok()) return Fail(err);
    if (Error err = readField(obj, "copies", json::ReadInt64, l.Copies); !err.ok()) return Fail(err);
    labels.push_back(std::move(l));
  }
  return labels;
}

std::string failedToPrintReply(std::string_view errText) {
  // Only what would break the JSON text is escaped, so a plain error text
  // reaches the till byte for byte as before.
  std::string out = R"({"success":false,"msg":)";
  // For a message such as paper out this gives {"success":false,"msg":"Failed to print: paper
  // out"}.
  json::AppendQuoted(out, std::string("Failed to print: ") + std::string(errText), json::QuoteStyle::kMinimal);
  out += "}";
  return out;
}

void serveLabelRequest(Service& s, http::ResponseWriter& w, http::Request& r, const LabelRoute& route) {
  // The CORS headers are set before any branch, so every reply carries them, error replies
  // included.
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  // A preflight gets 200 with no body and never reaches decoding.
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Private-Network", "true");
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") {
    http::Error(w, kMethodNotAllowedReply, 405);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  s.Log().logInfof("{} request: remote={}", route.logName, r.remoteAddr);

  Result<size_t> count = route.decode(r.body);
  if (!count) {
    s.Log().logWarnf("{} invalid request body from {}: {}", route.logName, r.remoteAddr, count.error());
    http::Error(w, kInvalidBodyReply, 400);
    return;
  }
  if (*count == 0) {
    s.Log().logWarnf("{} empty labels from {}", route.logName, r.remoteAddr);
    http::Error(w, kNoLabelsReply, 400);
    return;
  }

  // The printer is looked up only after the body decoded with at least one label, so a bad body
  // gets 400 whether or not the printer exists.
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(kLabelPrinterName);
  if (!p) {
    s.Log().logErrorf("{} printer not found: {}", route.logName, kLabelPrinterName);
    http::Error(w, kPrinterNotFoundReply, 400);
    return;
  }

  // build runs only after decode succeeded, which it needs because it reads the labels that decode
  // stored.
  std::string program = route.build();
  // The span only views program's bytes, and program stays alive through PrintRaw.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(program.data()), program.size());
  if (Error err = p->PrintRaw(bytes); !err.ok()) {
    s.Log().logErrorf("{} print failed: labels={} err={}", route.logName, *count, err);
    http::Error(w, failedToPrintReply(err.message()), 500);
    return;
  }
  s.Log().logInfof("{} printed: labels={}", route.logName, *count);
  w.WriteHeader(200);
  w.Write(kPrintedReply);
}

void tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r) {
  label01List labels;
  // Both closures capture labels by reference: decode fills it and returns the count, and build
  // reads it afterwards.
  LabelRoute route{
      .logName = "tspl01",
      .decode = [&](std::string_view body) -> Result<size_t> {
        auto decoded = decodeLabel01List(body);
        if (!decoded) return Fail(decoded.error());
        labels = std::move(*decoded);
        return labels.size();
      },
      .build = [&] { return toTSPL(labels); },
  };
  serveLabelRequest(s, w, r, route);
}

}  // namespace varnel
