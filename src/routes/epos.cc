#include "routes/epos.h"

#include <memory>
#include <string>
#include <utility>

#include "base/net.h"
#include "routes/history_record.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_testpage.h"
#include "service/service.h"

namespace varnel {
namespace {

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
  if (!err.ok()) {
    s.Log().logErrorf("epos async print image failed: printer={} err={}", name, err);
    return;
  }
  s.Log().logInfof("epos image printed asynchronously: printer={}", name);
}

void printImage(Service& s, http::ResponseWriter& w, const http::Request& r, const std::string& name,
                const std::shared_ptr<printer::EPrinter>& p) {
  Result<raster::RasterImagePtr> img = raster::NewRasterImageFromXML(r.body);
  if (!img) {
    s.Log().logErrorf("epos parse image failed: printer={} err={}", name, img.error());
    http::Error(w, "Failed to parse image data", 500);
    return;
  }
  if (auto async = std::dynamic_pointer_cast<printer::AsyncRasterPrinter>(p)) {
    Result<std::shared_ptr<net::Conn>> conn = async->DialRasterImage();
    if (!conn) {
      s.Log().logErrorf("epos dial image failed: printer={} err={}", name, conn.error());
      http::Error(w, "Failed to reach printer", 500);
      return;
    }
    writeEposSuccess(w);
    s.Log().logInfof("epos image accepted: printer={}", name);
    s.Go([&s, name, remote = r.remoteAddr, async = std::move(async), img = std::move(*img),
          conn = std::move(*conn)]() mutable {
      asyncPrintTask(s, name, std::move(remote), std::move(async), std::move(img), std::move(conn));
    });
    return;
  }
  if (Error err = p->PrintRasterImage(std::move(*img)); !err.ok()) {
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
  s.Go([rec] { rec->Save(); });
  return err;
}

}  // namespace

void setEposCORSHeaders(http::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
}

void writeEposSuccess(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(200);
  w.Write(kEposSuccessBody);
}

void ePOSHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  setEposCORSHeaders(w);
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Private-Network", "true");
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  std::string name = r.PathValue("name");
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter(name);
  if (!p) {
    s.Log().logWarnf("epos printer not found: {}", name);
    http::Error(w, "Printer not found", 404);
    return;
  }
  // The server has read the whole body before calling us and answers a
  // broken body itself, so there is no read failure to report here.
  s.Log().logInfof("epos request: remote={} printer={}", r.remoteAddr, name);

  const std::string& body = r.body;
  if (body.find("image") != std::string::npos) {
    printImage(s, w, r, name, p);
  } else if (body.find("pulse") != std::string::npos) {
    if (Error err = p->OpenCashBox(); !err.ok()) {
      s.Log().logErrorf("epos open cash box failed: printer={} err={}", name, err);
      http::Error(w, "Failed to open cash drawer", 500);
      return;
    }
    s.Log().logInfof("epos cash drawer opened: printer={}", name);
    writeEposSuccess(w);
  } else if (body.find("Test print") != std::string::npos) {
    if (Error err = printRecordedTestPage(s, *p, name, r.remoteAddr); !err.ok()) {
      s.Log().logErrorf("epos test page failed: printer={} err={}", name, err);
      http::Error(w, "Failed to print test page", 500);
      return;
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
