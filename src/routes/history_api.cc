/*
 * Serves the print history page and its JSON API. Each API handler first passes admitAPI, then
 * reads the history store, normally on a worker; a listing is tried on the I/O thread first. It
 * answers with JSON built by hand or with an http::Error reply. A reprint reads its body on the
 * I/O thread and parses it on a worker, then loads the entry and takes one of three paths. A label
 * list is rebuilt into its program and printed with PrintNow before the answer; an image with a
 * target goes through PrintLater; an image without one is resent to its Telegram chats with
 * SendLater. Every path records a new entry whose reprintOf is the original id.
 */
#include "routes/history_api.h"

#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "raster/raster_image.h"
#include "raster/raster_png.h"
#include "routes/history_record.h"
#include "routes/labels.h"
#include "routes/local_access.h"
#include "routes/pages.h"
#include "routes/tspl01.h"
#include "routes/tspl02.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr std::string_view kEntryNotFound = "History entry not found";
// An entry's image never changes, so the browser may keep it.
constexpr std::string_view kImageCacheControl = "private, max-age=31536000, immutable";

// Always answers 200; every failure goes through http::Error instead.
void writeJSON(http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

// The admission and method checks every API route starts with, in the
// order of the configuration API: the local rule first.
bool admitAPI(Service& s, http::ResponseWriter& w, const http::Request& r, std::string_view method) {
  // The local rule is checked before the method, so a non-local client gets the refusal, not 405,
  // whatever method it uses.
  if (!allowConfigRequest(r)) {
    denyConfigAPIAccess(s, w, r);
    return false;
  }
  if (r.method != method) {
    http::Error(w, "Method not allowed", 405);
    return false;
  }
  return true;
}

// The entry named by the path, or the error reply already written.
std::optional<history::Entry> entryOrReply(Service& s, http::ResponseWriter& w, const http::Request& r) {
  // On nullopt the reply is already written, so callers must only return. A missing id gives 404;
  // any other store error is logged and gives 500.
  std::string id = r.PathValue("id");
  Result<history::Entry> entry = s.History().Get(id);
  if (entry) return std::move(*entry);
  if (entry.error().Is(ErrorKind::kNotFound)) {
    http::Error(w, kEntryNotFound, 404);
  } else {
    s.Log().logErrorf("history read failed: id={} err={}", id, entry.error());
    http::Error(w, "Failed to read history entry", 500);
  }
  return std::nullopt;
}

void writeReprintAccepted(http::ResponseWriter& w, const std::string& id, history::Status status) {
  // Example: id "a1" and status printed give {"id":"a1","status":"printed"} and a line feed. In
  // the format string "}}" writes a single closing brace.
  std::string body = "{\"id\":";
  json::AppendQuoted(body, id);
  body += fmt::format(",\"status\":\"{}\"}}\n", history::StatusName(status));
  writeJSON(w, body);
}

// The label program of a recorded list, built as its route builds it.
Result<std::string> labelProgram(const history::Entry& e) {
  // Only kLabel02 is read as a label02 list; every other kind reaching here is read as a label01
  // list.
  if (e.kind == history::kLabel02) {
    Result<label02List> labels = decodeLabel02List(e.labels);
    if (!labels) return Fail(labels.error());
    return toTSPL02(*labels);
  }
  Result<label01List> labels = decodeLabel01List(e.labels);
  if (!labels) return Fail(labels.error());
  return toTSPL(*labels);
}

void reprintLabels(Service& s, http::ResponseWriter& w, const http::Request& r, const history::Entry& e,
                   const std::string& target) {
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(target);
  if (!p) {
    s.Log().logWarnf("history reprint printer not found: id={} printer={}", e.id, target);
    http::Error(w, "Printer not found", 404);
    return;
  }
  Result<std::string> program = labelProgram(e);
  if (!program) {
    s.Log().logErrorf("history reprint failed: id={} err={}", e.id, program.error());
    http::Error(w, "Failed to read history entry", 500);
    return;
  }
  // The new entry keeps the original's kind and label JSON and names the target printer. It
  // carries no image, since the rebuilt program is what gets printed.
  JobOrder order{history::Entry{.route = "reprint", .kind = e.kind, .printer = target, .remote = r.remoteAddr,
                                .reprintOf = e.id, .labels = e.labels},
                 nullptr, std::move(*program)};
  JobStart job = PrintNow(s, std::move(order), *p);
  if (!job.err.ok()) {
    s.Log().logErrorf("history reprint failed: id={} printer={} err={}", e.id, target, job.err);
    http::Error(w, fmt::format("Failed to print: {}", job.err.message()), 500);
    return;
  }
  s.Log().logInfof("history reprint printed: id={} printer={} new={}", e.id, target, job.id);
  // PrintNow has returned without error, so the new entry is reported as printed, not pending.
  writeReprintAccepted(w, job.id, history::Status::kPrinted);
}

// A receipt of the Telegram route without a printer named: sent to its
// chats again on a task of its own.
void resendToTelegram(Service& s, http::ResponseWriter& w, const http::Request& r, const history::Entry& e,
                      raster::RasterImagePtr img) {
  // No printer is named; the chats, width and height come from the original so the copy goes to
  // the same chats.
  JobOrder order{history::Entry{.route = "reprint", .kind = e.kind, .chats = e.chats, .remote = r.remoteAddr,
                                .reprintOf = e.id, .width = e.width, .height = e.height},
                 std::move(img), {}};
  // The callback copies the original id and chats rather than referring to `e`, which belongs to
  // the handler's frame.
  JobStart job = SendLater(s, std::move(order), [&s, original = e.id, chats = e.chats](const Error& err) {
    if (!err.ok()) {
      s.Log().logErrorf("history reprint failed: id={} chatID={} err={}", original, chats, err);
    } else {
      s.Log().logInfof("history reprint sent: id={} chatID={}", original, chats);
    }
  });
  s.Log().logInfof("history reprint accepted: id={} chatID={} new={}", e.id, e.chats, job.id);
  // Answered before sending, so the reported status is pending.
  writeReprintAccepted(w, job.id, history::Status::kPending);
}

void reprintImage(Service& s, http::ResponseWriter& w, const http::Request& r, const history::Entry& e,
                  const std::string& target) {
  Result<raster::RasterImagePtr> img = s.History().Image(e.id);
  if (!img) {
    // An entry without a stored image, such as a label list, gives 404; other read errors give
    // 500.
    if (img.error().Is(ErrorKind::kNotFound)) {
      http::Error(w, "History entry has no image", 404);
    } else {
      s.Log().logErrorf("history read failed: id={} err={}", e.id, img.error());
      http::Error(w, "Failed to read history entry", 500);
    }
    return;
  }
  // Example: no printer in the body and an entry whose printer is "" leave the target empty, which
  // is how a Telegram-route receipt is resent.
  if (target.empty()) {
    resendToTelegram(s, w, r, e, std::move(*img));
    return;
  }
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(target);
  if (!p) {
    s.Log().logWarnf("history reprint printer not found: id={} printer={}", e.id, target);
    http::Error(w, "Printer not found", 404);
    return;
  }
  // printerEntry takes the size from the image and marks a pending Telegram copy when the target
  // printer has chats; reprintOf is added after.
  JobOrder order{printerEntry("reprint", e.kind, target, *p, r.remoteAddr, img->get()), *img, {}};
  order.entry.reprintOf = e.id;
  // The first callback writes the HTTP reply from the JobStart and captures by reference. The
  // second only logs the final print result, so it captures copies of the id and target.
  PrintLater(
      s, std::move(order), std::move(p), nullptr,
      [&](const JobStart& job) {
        if (!job.err.ok()) {
          // With printed set the error came from the print itself; without it, from reaching the
          // printer.
          if (job.printed) {
            s.Log().logErrorf("history reprint failed: id={} printer={} err={}", e.id, target, job.err);
          } else {
            s.Log().logErrorf("history reprint dial failed: id={} printer={} err={}", e.id, target, job.err);
          }
          http::Error(w, job.printed ? "Failed to print image" : "Failed to reach printer", 500);
          return;
        }
        if (job.printed) {
          s.Log().logInfof("history reprint printed: id={} printer={} new={}", e.id, target, job.id);
        } else {
          s.Log().logInfof("history reprint accepted: id={} printer={} new={}", e.id, target, job.id);
        }
        // Printed when the job already finished printing, pending when printing is still to come.
        writeReprintAccepted(w, job.id, job.printed ? history::Status::kPrinted : history::Status::kPending);
      },
      [&s, original = e.id, target](const Error& err) {
        if (!err.ok()) {
          s.Log().logErrorf("history reprint failed: id={} printer={} err={}", original, target, err);
          return;
        }
        s.Log().logInfof("history reprint printed: id={} printer={}", original, target);
      });
}

}  // namespace

void historyPageHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  serveLocalPage(s, w, r, kHistoryPage);
}

Result<history::Query> parseHistoryQuery(const http::Request& r) {
  // The limit defaults to kHistoryDefaultLimit. A printer parameter is taken as given, even empty,
  // while an empty status or before is ignored.
  history::Query q;
  q.limit = kHistoryDefaultLimit;
  if (auto printerName = r.QueryValue("printer")) q.printer = std::move(*printerName);
  if (auto status = r.QueryValue("status"); status && !status->empty()) {
    q.status = history::ParseStatus(*status);
    if (!q.status) return Fail(Error::New(ErrorKind::kInvalid, "Invalid status"));
  }
  if (auto before = r.QueryValue("before"); before && !before->empty()) {
    if (!history::IsValidID(*before)) return Fail(Error::New(ErrorKind::kInvalid, "Invalid before"));
    q.before = std::move(*before);
  }
  if (auto limit = r.QueryValue("limit")) {
    size_t n = 0;
    // from_chars accepts no sign or whitespace, and the end check rejects trailing text. Example:
    // "30" gives 30, while "20x", "0", "201" and "" are all "Invalid limit".
    auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), n, 10);
    if (limit->empty() || ec != std::errc() || end != limit->data() + limit->size() || n < 1 ||
        n > kHistoryMaxLimit) {
      return Fail(Error::New(ErrorKind::kInvalid, "Invalid limit"));
    }
    q.limit = n;
  }
  return q;
}

Result<std::optional<std::string>> parseReprintBody(std::string_view body) {
  // Whitespace-only bodies and JSON null name no printer; a non-object such as [1] is a type
  // error.
  if (strings::TrimSpace(body).empty()) return std::optional<std::string>();
  Result<json::Document> doc = json::DecodeDocument(body);
  if (!doc) return Fail(doc.error());
  const boost::json::value& request = doc->root();
  if (request.is_null()) return std::optional<std::string>();
  if (!request.is_object()) return Fail(json::TypeError(request, "value", "reprintRequest"));
  std::string printerName;
  if (Error err = json::ReadField(*doc, request.get_object(), "printer", printerName); !err.ok()) return Fail(err);
  // An empty name counts as none, so {"printer":""} falls back to the entry's own printer.
  if (printerName.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(printerName));
}

http::Task historyListHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (!admitAPI(s, w, r, "GET")) co_return;
  Result<history::Query> q = parseHistoryQuery(r);
  if (!q) {
    http::Error(w, q.error().message(), 400);
    co_return;
  }
  // A listing is a short read, cheaper than handing the request to a
  // worker and back, so it is made here when the store is idle; a store
  // busy writing could hold this thread (and every till on it) for
  // milliseconds, so then it is made on a worker.
  std::optional<history::Listing> idle = s.History().TryList(*q);
  if (!idle) {
    co_await r.ToWorker();
    idle = s.History().List(*q);
  }
  history::Listing& listing = *idle;
  // 256 bytes cover the fixed text, printers and label kinds, plus each entry and its comma.
  // Example: 50 entries of 300 bytes reserve 256 + 50 × 301 = 15306. A longer body still grows the
  // string.
  size_t size = 256;
  for (const std::string& e : listing.entries) size += e.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"entries\":[";
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    if (i > 0) body += ',';
    // Entries are held as encoded JSON text and are spliced in unchanged.
    body += listing.entries[i];
  }
  body += "],\"next\":";
  // Written as a string even when empty.
  json::AppendQuoted(body, listing.next);
  body += ",\"printers\":[";
  for (size_t i = 0; i < listing.printers.size(); ++i) {
    if (i > 0) body += ',';
    json::AppendQuoted(body, listing.printers[i]);
  }
  // The page tells label lists from images by these.
  body += "],\"label_kinds\":[";
  for (size_t i = 0; i < std::size(history::kLabelKinds); ++i) {
    if (i > 0) body += ',';
    json::AppendQuoted(body, history::kLabelKinds[i].kind);
  }
  body += "]}\n";
  writeJSON(w, body);
}

http::Task historyEntryHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (!admitAPI(s, w, r, "GET")) co_return;
  co_await r.ToWorker();  // reads the history folder
  std::optional<history::Entry> entry = entryOrReply(s, w, r);
  if (!entry) co_return;
  // A line feed ends the reply, as with every JSON reply of this API.
  writeJSON(w, history::EncodeEntry(*entry) + "\n");
}

http::Task historyImageHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (!admitAPI(s, w, r, "GET")) co_return;
  co_await r.ToWorker();  // reads the history folder
  std::string id = r.PathValue("id");
  Result<raster::RasterImagePtr> img = s.History().Image(id);
  if (!img) {
    if (img.error().Is(ErrorKind::kNotFound)) {
      http::Error(w, "History image not found", 404);
    } else {
      s.Log().logErrorf("history read failed: id={} err={}", id, img.error());
      http::Error(w, "Failed to read history entry", 500);
    }
    co_return;
  }
  // The PNG is encoded on every request; the Cache-Control header below lets the browser skip
  // repeats.
  Result<std::string> png = raster::EncodePNG(**img);
  if (!png) {
    s.Log().logErrorf("history image encode failed: id={} err={}", id, png.error());
    http::Error(w, "Failed to encode image", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "image/png");
  w.Header().Set("Cache-Control", std::string(kImageCacheControl));
  w.WriteHeader(200);
  w.Write(*png);
}

http::Task historyReprintHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (!admitAPI(s, w, r, "POST")) co_return;
  // The body is read on the I/O thread before the move to a worker. A read failure is a 500, while
  // a body that does not parse is a 400.
  Result<std::string_view> read = co_await r.ReadBody();
  if (!read) {
    s.Log().logErrorf("history reprint read body failed: remote={} err={}", r.remoteAddr, read.error());
    http::Error(w, "Failed to read request body", 500);
    co_return;
  }
  co_await r.ToWorker();  // reads the history folder and prints
  Result<std::optional<std::string>> body = parseReprintBody(*read);
  if (!body) {
    http::Error(w, "Invalid request body", 400);
    co_return;
  }
  std::optional<history::Entry> entry = entryOrReply(s, w, r);
  if (!entry) co_return;
  // A printer named in the body wins over the entry's own printer.
  std::string target = body->value_or(entry->printer);
  s.Log().logInfof("history reprint request: remote={} id={} printer={}", r.remoteAddr, entry->id, target);
  // Label kinds are reprinted from their stored JSON list; everything else is reprinted from its
  // stored image.
  if (history::IsLabelKind(entry->kind)) {
    reprintLabels(s, w, r, *entry, target);
  } else {
    reprintImage(s, w, r, *entry, target);
  }
}

}  // namespace varnel
