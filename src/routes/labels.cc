/*
 * Runs the request flow both label routes share, with the JSON helpers it needs. serveLabelRequest
 * answers the cross-origin preamble, then decodes the body with the route's decode and refuses an
 * empty list. It then looks up the fixed label printer and builds the program on the I/O thread.
 * It moves to a worker, records and prints the job with PrintNow, and replies with one of the
 * fixed JSON texts. Every outcome is counted under the route's logName.
 */
#include "routes/labels.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "printer/config.h"
#include "printer/tspl.h"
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

}  // namespace

Result<std::vector<const boost::json::object*>> decodeLabelObjects(const json::Document& doc,
                                                                   std::string_view listType,
                                                                   std::string_view labelType) {
  // Null elements all point at this one shared empty object, so every pointer is non-null and
  // outlives the call. Example: [{"a":1},null] gives two pointers, the second to kEmpty.
  static const boost::json::object kEmpty;
  const boost::json::value& list = doc.root();
  std::vector<const boost::json::object*> out;
  if (list.is_null()) return out;
  // A root such as {} or 5 is an error naming listType; any other element kind ends the reading
  // with an error naming labelType.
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
  // Example: the error text paper "out" gives {"success":false,"msg":"Failed to print: paper
  // \"out\""}.
  json::AppendQuoted(out, std::string("Failed to print: ") + std::string(errText), json::QuoteStyle::kMinimal);
  out += "}";
  return out;
}

http::Task serveLabelRequest(Service& s, http::ResponseWriter& w, http::Request& r, LabelRoute route) {
  // A true result means the preflight or the method refusal has already been answered.
  if (answerCORSPreamble(w, r, kLabelCORS)) co_return;
  w.Header().Set("Content-Type", "application/json");
  s.Log().logInfof("{} request: remote={}", route.logName, r.remoteAddr);

  // A body that cannot be read is an invalid body like one that does not decode.
  Result<std::string_view> body = co_await r.ReadBody();
  // A failed read is folded into the decode error, so both get a 400 and the kInvalid count.
  Result<DecodedLabels> labels = body ? route.decode(*body) : Fail(body.error());
  if (!labels) {
    s.Metrics().CountLabels(route.logName, metrics::LabelOutcome::kInvalid);
    s.Log().logWarnf("{} invalid request body from {}: {}", route.logName, r.remoteAddr, labels.error());
    http::Error(w, kInvalidBodyReply, 400);
    co_return;
  }
  if (labels->count == 0) {
    s.Metrics().CountLabels(route.logName, metrics::LabelOutcome::kInvalid);
    s.Log().logWarnf("{} empty labels from {}", route.logName, r.remoteAddr);
    http::Error(w, kNoLabelsReply, 400);
    co_return;
  }

  // Each label route prints on the one fixed label printer; if it is not configured the answer is
  // a 400.
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(printer::kLabelPrinterName);
  if (!p) {
    s.Metrics().CountLabels(route.logName, metrics::LabelOutcome::kNoPrinter);
    s.Log().logErrorf("{} printer not found: {}", route.logName, printer::kLabelPrinterName);
    http::Error(w, kPrinterNotFoundReply, 400);
    co_return;
  }

  // The program is built from the decoded list before the move to a worker.
  std::string program = labels->build();
  co_await r.ToWorker();
  // labelOrder keeps the body's compacted JSON list in the entry, which is what a later reprint
  // decodes again.
  JobOrder order = labelOrder(route.logName, std::string(printer::kLabelPrinterName), r.remoteAddr, r.Body(), std::move(program));
  JobStart job = PrintNow(s, std::move(order), *p);
  const Error& err = job.err;
  if (!err.ok()) {
    s.Metrics().CountLabels(route.logName, metrics::LabelOutcome::kFailed);
    s.Log().logErrorf("{} print failed: labels={} err={}", route.logName, labels->count, err);
    http::Error(w, failedToPrintReply(err.message()), 500);
    co_return;
  }
  s.Metrics().CountLabels(route.logName, metrics::LabelOutcome::kPrinted);
  s.Log().logInfof("{} printed: labels={}", route.logName, labels->count);
  // The success reply is sent only after PrintNow returns without error.
  w.WriteHeader(200);
  w.Write(kPrintedReply);
}

}  // namespace varnel
