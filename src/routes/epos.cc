#include "routes/epos.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/net.h"
#include "routes/history_record.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_testpage.h"
#include "service/service.h"

namespace varnel {
namespace {

std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// What a status request is answered with.
struct StatusReply {
  bool success = true;
  std::string_view code;
  uint32_t status = printer::kStatusReached;
};

StatusReply replyFor(printer::State state, uint32_t eposStatus) {
  if (state == printer::State::kUnreachable) return {false, "EX_BADPORT", printer::kStatusUnreachable};
  return {true, "", eposStatus != 0 ? eposStatus : printer::kStatusReached};
}

// Finds out the printer's state for a status request: from the board when
// another request has just done so, else on a connection of its own that
// is closed again at once. Blocks.
StatusReply probeStatus(Service& s, const std::string& name, const printer::EPrinter& p) {
  printer::StateBoard& board = s.PrinterStates();
  std::unique_lock<std::mutex> refresh = board.LockRefresh(name);
  if (std::optional<printer::StateEntry> fresh = board.Fresh(name, kStatusFresh)) {
    return replyFor(fresh->state, fresh->eposStatus);
  }
  const auto* async = dynamic_cast<const printer::AsyncRasterPrinter*>(&p);
  if (async == nullptr) {
    return p.Ping().ok() ? replyFor(printer::State::kUnknown, 0) : replyFor(printer::State::kUnreachable, 0);
  }
  Result<std::shared_ptr<net::Conn>> conn = async->DialRasterImage();
  if (!conn) return replyFor(printer::State::kUnreachable, 0);
  std::optional<printer::PrinterStatus> status = async->CheckStatus(**conn);
  (void)(*conn)->Close();  // nothing was written but the status questions
  if (!status) return replyFor(printer::State::kUnknown, 0);
  return replyFor(status->state, status->eposStatus);
}

// The refusal's error code in ePOS-Print terms.
std::string_view refusalCode(printer::State state) {
  return state == printer::State::kCoverOpen ? "EPTR_COVER_OPEN" : "EPTR_REC_EMPTY";
}

// Records a receipt that was not written to the printer as a failed entry,
// so it can be printed again once the printer is ready. The job never ran:
// no Telegram copy was sent.
void recordRefusal(Service& s, const std::string& name, const std::string& remote, const printer::EPrinter& p,
                   const raster::RasterImagePtr& img, const Error& why) {
  if (!s.History().Enabled()) return;
  history::Entry entry = printerEntry("epos", history::kReceipt, name, p, remote, img.get());
  entry.telegram.clear();
  std::shared_ptr<history::Recording> rec = s.History().Begin(std::move(entry), img);
  rec->Finish(why);
  (void)s.Go("history save", [rec] { rec->Save(); });  // a task that cannot start is logged by Go
}

// Prints an accepted image on the connection the handler opened. Runs as a
// background task of the service and owns the connection, the image and
// the printer.
void asyncPrintTask(Service& s, std::string name, std::string remote, std::shared_ptr<printer::AsyncRasterPrinter> p,
                    raster::RasterImagePtr img, std::shared_ptr<net::Conn> conn) {
  history::Entry entry = printerEntry("epos", history::kReceipt, name, *p, remote, img.get());
  Error err = runRecordedPrint(s, std::move(entry), *p, std::move(img), conn);
  // The job may have closed the connection already after a failed attempt;
  // Close is idempotent and its outcome changes nothing for the receipt.
  (void)conn->Close();
  if (err.Is(ErrorKind::kCancelled)) return;  // the service's stop logs the pages it cut off
  if (!err.ok()) {
    s.Log().logErrorf("epos async print image failed: printer={} err={}", name, err);
    return;
  }
  s.Log().logInfof("epos image printed asynchronously: printer={}", name);
}

// Prints a decoded image. Blocks: dials the printer, or prints the whole
// image on a printer without the asynchronous operations.
void printImage(Service& s, http::ResponseWriter& w, const std::string& name, std::string_view remote,
                const std::shared_ptr<printer::EPrinter>& p, raster::RasterImagePtr img) {
  if (auto async = std::dynamic_pointer_cast<printer::AsyncRasterPrinter>(p)) {
    Result<std::shared_ptr<net::Conn>> conn = async->DialRasterImage();
    if (!conn) {
      s.Log().logErrorf("epos dial image failed: printer={} err={}", name, conn.error());
      http::Error(w, "Failed to reach printer", 500);
      return;
    }
    // A printer out of paper or with its cover open would keep the receipt
    // in its buffer, or lose it: the till hears so, as from an ePOS-Print
    // printer, and the receipt waits in the history.
    if (std::optional<printer::PrinterStatus> status = async->CheckStatus(**conn)) {
      if (Error refused = printer::NotReadyError(status->state); !refused.ok()) {
        (void)(*conn)->Close();  // nothing was written but the status questions
        s.Log().logWarnf("epos receipt refused: printer={} err={}", name, refused);
        writeEposResponse(w, false, refusalCode(status->state), status->eposStatus);
        recordRefusal(s, name, std::string(remote), *p, img, refused);
        return;
      }
      if (status->state == printer::State::kPaperLow) {
        s.Log().logWarnf("epos printer paper near end: printer={}", name);
      }
    }
    writeEposSuccess(w);
    s.Log().logInfof("epos image accepted: printer={}", name);
    // A task that cannot start is logged by Go; the connection closes with it.
    (void)s.Go({.name = "epos print printer=" + name, .printer = name}, [&s, name, remote = std::string(remote), async = std::move(async),
                                              img = std::move(img), conn = std::move(*conn)]() mutable {
      asyncPrintTask(s, name, std::move(remote), std::move(async), std::move(img), std::move(conn));
    });
    return;
  }
  if (Error err = p->PrintRasterImage(std::move(img)); !err.ok()) {
    s.Log().logErrorf("epos print image failed: printer={} err={}", name, err);
    http::Error(w, "Failed to print image", 500);
    return;
  }
  s.Log().logInfof("epos image printed: printer={}", name);
  writeEposSuccess(w);
}

// printTestPage with a history entry for a printed test page, written by a
// task of its own after the print, so the reply does not wait for it.
Error printRecordedTestPage(Service& s, const printer::EPrinter& p, const std::string& name,
                            const std::string& remote) {
  raster::RasterImagePtr img = raster::NewTestPageImage();
  if (!s.History().Enabled()) return p.PrintRasterImage(std::move(img));
  std::shared_ptr<history::Recording> rec =
      s.History().Begin(printerEntry("epos", history::kTestPage, name, p, remote, img.get()), img);
  Error err = p.PrintRasterImageObserved(std::move(img), rec->Observer());
  if (!err.ok()) return err;  // the printer was never reached: nothing was accepted
  rec->Finish(err);
  (void)s.Go("history save", [rec] { rec->Save(); });  // a task that cannot start is logged by Go
  return err;
}

}  // namespace

void setEposCORSHeaders(http::ResponseWriter& w) { setCORSHeaders(w, kEposCORS.allowMethods); }

bool isStatusDocument(std::string_view body) {
  // The SDK's document is some 200 bytes; a large body is never one, and
  // is not parsed on the I/O thread for nothing.
  constexpr size_t kMaxStatusDocument = 4096;
  if (body.size() > kMaxStatusDocument) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto)) return false;
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root.name()) != "Envelope") return false;
  bool found = false;
  for (const pugi::xml_node& soapBody : root.children()) {
    if (soapBody.type() != pugi::node_element || localName(soapBody.name()) != "Body") continue;
    for (const pugi::xml_node& epos : soapBody.children()) {
      if (epos.type() != pugi::node_element || localName(epos.name()) != "epos-print") continue;
      if (epos.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) return false;
      found = true;
    }
  }
  return found;
}

void writeEposResponse(http::ResponseWriter& w, bool success, std::string_view code, uint32_t status) {
  w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  w.WriteHeader(200);
  w.Write(fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<response success=\"{}\" code=\"{}\" status=\"{}\" battery=\"0\" "
      "xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"/>"
      "</s:Body></s:Envelope>",
      success ? "true" : "false", code, status));
}

void writeEposSuccess(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(200);
  w.Write(kEposSuccessBody);
}

http::Task ePOSHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (answerCORSPreamble(w, r, kEposCORS)) co_return;
  std::string name = r.PathValue("name");
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(name);
  if (!p) {
    s.Log().logWarnf("epos printer not found: {}", name);
    http::Error(w, "Printer not found", 404);
    co_return;
  }
  Result<std::string_view> read = co_await r.ReadBody();
  if (!read) {
    s.Log().logErrorf("epos read body failed: printer={} err={}", name, read.error());
    http::Error(w, "Failed to read request body", 500);
    co_return;
  }
  std::string_view body = *read;
  const bool image = body.find("image") != std::string_view::npos;
  const bool pulse = !image && body.find("pulse") != std::string_view::npos;
  const bool testPrint = !image && !pulse && body.find("Test print") != std::string_view::npos;
  if (!image && !pulse && !testPrint && isStatusDocument(body)) {
    // Tills poll this every few seconds: answered without a log line, from
    // what is known when it is fresh.
    if (std::optional<printer::StateEntry> fresh = s.PrinterStates().Fresh(name, kStatusFresh)) {
      StatusReply reply = replyFor(fresh->state, fresh->eposStatus);
      writeEposResponse(w, reply.success, reply.code, reply.status);
      co_return;
    }
    co_await r.ToWorker();
    StatusReply reply = probeStatus(s, name, *p);
    writeEposResponse(w, reply.success, reply.code, reply.status);
    co_return;
  }
  s.Log().logInfof("epos request: remote={} printer={}", r.remoteAddr, name);

  if (image) {
    Result<raster::RasterImagePtr> img = raster::NewRasterImageFromXML(body);
    if (!img) {
      s.Log().logErrorf("epos parse image failed: printer={} err={}", name, img.error());
      http::Error(w, "Failed to parse image data", 500);
      co_return;
    }
    co_await r.ToWorker();
    printImage(s, w, name, r.remoteAddr, p, std::move(*img));
  } else if (pulse) {
    co_await r.ToWorker();
    if (Error err = p->OpenCashBox(); !err.ok()) {
      s.Log().logErrorf("epos open cash box failed: printer={} err={}", name, err);
      http::Error(w, "Failed to open cash drawer", 500);
      co_return;
    }
    s.Log().logInfof("epos cash drawer opened: printer={}", name);
    writeEposSuccess(w);
  } else if (testPrint) {
    co_await r.ToWorker();
    if (Error err = printRecordedTestPage(s, *p, name, r.remoteAddr); !err.ok()) {
      s.Log().logErrorf("epos test page failed: printer={} err={}", name, err);
      http::Error(w, "Failed to print test page", 500);
      co_return;
    }
    s.Log().logInfof("epos test page printed: printer={}", name);
    writeEposSuccess(w);
  } else {
    s.Log().logWarnf("unsupported epos command: printer={} body_size={}", name, body.size());
    http::Error(w, "Unsupported command", 500);
  }
}

Error printTestPage(const printer::EPrinter& p) { return p.PrintRasterImage(raster::NewTestPageImage()); }

}  // namespace varnel
