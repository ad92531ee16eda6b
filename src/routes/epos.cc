#include "routes/epos.h"

#include <memory>
#include <string>
#include <utility>

#include "routes/history_record.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_testpage.h"
#include "service/service.h"

namespace varnel {
namespace {

// Prints a decoded image. Blocks: dials the printer, or prints the whole
// image on a printer without the asynchronous operations.
void printImage(Service& s, http::ResponseWriter& w, const std::string& name, const std::string& remote,
                const std::shared_ptr<printer::EPrinter>& p, raster::RasterImagePtr img) {
  JobOrder order{printerEntry("epos", history::kReceipt, name, *p, remote, img.get()), img, {}};
  if (auto async = std::dynamic_pointer_cast<printer::AsyncRasterPrinter>(p)) {
    PrintLater(
        s, std::move(order), std::move(async),
        [&](const JobStart& job) {
          if (!job.err.ok()) {
            s.Log().logErrorf("epos dial image failed: printer={} err={}", name, job.err);
            http::Error(w, "Failed to reach printer", 500);
            return;
          }
          writeEposSuccess(w);
          s.Log().logInfof("epos image accepted: printer={}", name);
        },
        [&s, name](const Error& err) {
          if (!err.ok()) {
            s.Log().logErrorf("epos async print image failed: printer={} err={}", name, err);
            return;
          }
          s.Log().logInfof("epos image printed asynchronously: printer={}", name);
        });
    return;
  }
  if (Error err = PrintNow(s, std::move(order), *p).err; !err.ok()) {
    s.Log().logErrorf("epos print image failed: printer={} err={}", name, err);
    http::Error(w, "Failed to print image", 500);
    return;
  }
  s.Log().logInfof("epos image printed: printer={}", name);
  writeEposSuccess(w);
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
  s.Log().logInfof("epos request: remote={} printer={}", r.remoteAddr, name);

  if (body.find("image") != std::string_view::npos) {
    Result<raster::RasterImagePtr> img = raster::NewRasterImageFromXML(body);
    if (!img) {
      s.Log().logErrorf("epos parse image failed: printer={} err={}", name, img.error());
      http::Error(w, "Failed to parse image data", 500);
      co_return;
    }
    co_await r.ToWorker();
    printImage(s, w, name, r.remoteAddr, p, std::move(*img));
  } else if (body.find("pulse") != std::string_view::npos) {
    co_await r.ToWorker();
    if (Error err = p->OpenCashBox(); !err.ok()) {
      s.Log().logErrorf("epos open cash box failed: printer={} err={}", name, err);
      http::Error(w, "Failed to open cash drawer", 500);
      co_return;
    }
    s.Log().logInfof("epos cash drawer opened: printer={}", name);
    writeEposSuccess(w);
  } else if (body.find("Test print") != std::string_view::npos) {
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
