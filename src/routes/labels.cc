#include "routes/labels.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "printer/config.h"
#include "printer/utils.h"
#include "routes/cors.h"
#include "routes/history_record.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr std::string_view kPrintedReply = R"({"success":true,"msg":"Labels printed successfully"})";
constexpr std::string_view kMethodNotAllowedReply = R"({"success":false,"msg":"Method not allowed"})";
constexpr std::string_view kInvalidBodyReply = R"({"success":false,"msg":"Invalid request body"})";
constexpr std::string_view kNoLabelsReply = R"({"success":false,"msg":"No labels provided"})";
constexpr std::string_view kPrinterNotFoundReply = R"({"success":false,"msg":"Printer not found"})";
// GET is named although only POST is served, as the tills expect.
constexpr CORSRoute kLabelCORS{"GET, POST, OPTIONS", {"POST"}, kMethodNotAllowedReply};

// The lines every label program starts with.
constexpr std::string_view kPreamble[] = {
    "SIZE 40 mm, 30 mm", "GAP 2 mm, 0",    "DIRECTION 1",
    "REFERENCE 0,0",     "OFFSET 0 mm",    "SET PEEL OFF",
    "SET CUTTER OFF",    "SET PARTIAL_CUTTER OFF", "SET TEAR ON",
    "DENSITY 8",         "SPEED 4",        "CLS",
};

}  // namespace

std::string tsplQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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

std::string tsplProgram(size_t count, const std::function<TSPLLabel(size_t)>& label) {
  if (count == 0) return "";
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  for (std::string_view text : kPreamble) line(text);
  for (size_t i = 0; i < count; ++i) {
    TSPLLabel l = label(i);
    for (const std::string& text : l.lines) line(text);
    line(fmt::format("PRINT {},1", l.copies));
    if (count > 1) line("CLS");
  }
  return out;
}

Result<std::vector<const boost::json::object*>> decodeLabelObjects(const json::Document& doc,
                                                                   std::string_view listType,
                                                                   std::string_view labelType) {
  static const boost::json::object kEmpty;
  const boost::json::value& list = doc.root();
  std::vector<const boost::json::object*> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(json::TypeError(list, "value", listType));
  for (const boost::json::value& v : list.get_array()) {
    if (v.is_null()) {
      out.push_back(&kEmpty);
    } else if (v.is_object()) {
      out.push_back(&v.get_object());
    } else {
      return Fail(json::TypeError(v, "value", labelType));
    }
  }
  return out;
}

std::string failedToPrintReply(std::string_view errText) {
  // Only what would break the JSON text is escaped, so a plain error text
  // reaches the till byte for byte as before.
  std::string out = R"({"success":false,"msg":)";
  json::AppendQuoted(out, std::string("Failed to print: ") + std::string(errText), json::QuoteStyle::kMinimal);
  out += "}";
  return out;
}

http::Task serveLabelRequest(Service& s, http::ResponseWriter& w, http::Request& r, LabelRoute route) {
  if (answerCORSPreamble(w, r, kLabelCORS)) co_return;
  w.Header().Set("Content-Type", "application/json");
  s.Log().logInfof("{} request: remote={}", route.logName, r.remoteAddr);

  // A body that cannot be read is an invalid body like one that does not decode.
  Result<std::string_view> body = co_await r.ReadBody();
  Result<DecodedLabels> labels = body ? route.decode(*body) : Fail(body.error());
  if (!labels) {
    s.Log().logWarnf("{} invalid request body from {}: {}", route.logName, r.remoteAddr, labels.error());
    http::Error(w, kInvalidBodyReply, 400);
    co_return;
  }
  if (labels->count == 0) {
    s.Log().logWarnf("{} empty labels from {}", route.logName, r.remoteAddr);
    http::Error(w, kNoLabelsReply, 400);
    co_return;
  }

  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(printer::kLabelPrinterName);
  if (!p) {
    s.Log().logErrorf("{} printer not found: {}", route.logName, printer::kLabelPrinterName);
    http::Error(w, kPrinterNotFoundReply, 400);
    co_return;
  }

  std::string program = labels->build();
  co_await r.ToWorker();
  JobOrder order = labelOrder(route.logName, std::string(printer::kLabelPrinterName), r.remoteAddr, r.Body(), std::move(program));
  JobStart job = PrintNow(s, std::move(order), *p);
  const Error& err = job.err;
  if (!err.ok()) {
    s.Log().logErrorf("{} print failed: labels={} err={}", route.logName, labels->count, err);
    http::Error(w, failedToPrintReply(err.message()), 500);
    co_return;
  }
  s.Log().logInfof("{} printed: labels={}", route.logName, labels->count);
  w.WriteHeader(200);
  w.Write(kPrintedReply);
}

std::string gb18030(std::string_view text) {
  Result<std::string> converted = printer::UTF8ToGB18030(text);
  return converted ? std::move(*converted) : std::string();
}

}  // namespace varnel
