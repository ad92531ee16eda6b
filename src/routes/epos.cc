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

// The refusal's error code in ePOS-Print terms.
std::string_view refusalCode(printer::State state) {
  return state == printer::State::kCoverOpen ? "EPTR_COVER_OPEN" : "EPTR_REC_EMPTY";
}

StatusReply replyFor(printer::State state, uint32_t eposStatus) {
  if (state == printer::State::kUnreachable) return {false, "EX_BADPORT", printer::kStatusUnreachable};
  uint32_t bits = eposStatus != 0 ? eposStatus : printer::kStatusReached;
  // A printer that would refuse a receipt says so as the receipt's refusal
  // would, so that a till's monitor and its next print agree.
  if (!printer::NotReadyError(state).ok()) return {false, refusalCode(state), bits};
  return {true, "", bits};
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
  Result<std::optional<printer::PrinterStatus>> status = p.ProbeStatus();
  if (!status) return replyFor(printer::State::kUnreachable, 0);
  if (!*status) return replyFor(printer::State::kUnknown, 0);
  return replyFor((*status)->state, (*status)->eposStatus);
}

// Prints a decoded image. Blocks: dials the printer, or prints the whole
// image on a printer that cannot dial ahead.
void printImage(Service& s, http::ResponseWriter& w, const std::string& name, const std::string& remote,
                const std::shared_ptr<printer::EPrinter>& p, raster::RasterImagePtr img) {
  JobOrder order{printerEntry("epos", history::kReceipt, name, *p, remote, img.get()), img, {}};
  // A printer out of paper or with its cover open would keep the receipt
  // in its buffer, or lose it: the till hears so, as from an ePOS-Print
  // printer, and the receipt waits in the history.
  std::optional<printer::PrinterStatus> status;
  auto admit = [&](net::Conn& conn) {
    status = p->CheckStatus(conn);
    return status;
  };
  PrintLater(
      s, std::move(order), p, admit,
      [&](const JobStart& job) {
        if (job.refused) {
          s.Log().logWarnf("epos receipt refused: printer={} err={}", name, job.err);
          writeEposResponse(w, false, refusalCode(status->state), status->eposStatus);
          return;
        }
        if (!job.err.ok()) {
          if (job.printed) {
            s.Log().logErrorf("epos print image failed: printer={} err={}", name, job.err);
          } else {
            s.Log().logErrorf("epos dial image failed: printer={} err={}", name, job.err);
          }
          http::Error(w, job.printed ? "Failed to print image" : "Failed to reach printer", 500);
          return;
        }
        if (job.printed) {
          s.Log().logInfof("epos image printed: printer={}", name);
          writeEposSuccess(w);
          return;
        }
        if (status && status->state == printer::State::kPaperLow) {
          s.Log().logWarnf("epos printer paper near end: printer={}", name);
        }
        writeEposSuccess(w);
        s.Log().logInfof("epos image accepted: printer={}", name);
      },
      [&s, name](const Error& err) {
        if (err.Is(ErrorKind::kCancelled)) return;  // the service's stop logs the pages it cut off
        if (!err.ok()) {
          s.Log().logErrorf("epos async print image failed: printer={} err={}", name, err);
          return;
        }
        s.Log().logInfof("epos image printed asynchronously: printer={}", name);
      });
}

// printTestPage with a history entry for the test page.
Error printRecordedTestPage(Service& s, const printer::EPrinter& p, const std::string& name,
                            const std::string& remote) {
  raster::RasterImagePtr img = raster::NewTestPageImage();
  JobOrder order{printerEntry("epos", history::kTestPage, name, p, remote, img.get()), img, {}};
  return PrintNow(s, std::move(order), p).err;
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
    // A document without an image element would print nothing after a
    // success reply: the till hears that there was no image to print.
    if (img && *img == nullptr) img = Fail(Error::New(ErrorKind::kInvalid, "no image element in the document"));
    if (!img) {
      s.Log().logErrorf("epos parse image failed: printer={} err={}", name, img.error());
      http::Error(w, "Failed to parse image data", 500);
      co_return;
    }
    // The admission ahead may wait for the printer: the body, larger than
    // the image, is not kept for it.
    body = {};
    r.ReleaseBody();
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
