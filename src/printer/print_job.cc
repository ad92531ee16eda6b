// The raster print job of TCPPrinter: a received receipt image becomes pages,
// each written as header, fitted raster, date line, blank margin and cut, on
// a connection that is repaired when the printer drops it.
#include <thread>
#include <utility>

#include "base/strings.h"
#include "printer/escpos.h"
#include "printer/tcp_printer.h"
#include "raster/raster_cutline.h"
#include "raster/raster_image.h"
#include "raster/raster_pattern.h"

namespace varnel::printer {
namespace {

// Rows per GS v 0 band: printers buffer a band whole before printing it.
constexpr int64_t kMaxBandRows = 1024;


void closeConn(std::shared_ptr<net::Conn>& conn) {
  if (conn) (void)conn->Close();  // closing is idempotent and cannot fail in a way that matters here
  conn.reset();
}

}  // namespace

Result<std::shared_ptr<net::Conn>> TCPPrinter::DialRasterImage() const { return dial(); }

Error TCPPrinter::PrintRasterImage(raster::RasterImagePtr img) const {
  return PrintRasterImageObserved(std::move(img), JobObserver{});
}

Error TCPPrinter::PrintRasterImageObserved(raster::RasterImagePtr img, const JobObserver& observer) const {
  Result<std::shared_ptr<net::Conn>> conn = dial();
  if (!conn) return conn.error();
  Error err = PrintRasterImageWithConnObserved(*conn, std::move(img), observer);
  (void)(*conn)->Close();  // the job reports nothing about its connection
  return err;
}

Error TCPPrinter::PrintRasterImageWithConn(std::shared_ptr<net::Conn> initialConn, raster::RasterImagePtr img) const {
  return PrintRasterImageWithConnObserved(std::move(initialConn), std::move(img), JobObserver{});
}

Error TCPPrinter::PrintRasterImageWithConnObserved(std::shared_ptr<net::Conn> initialConn, raster::RasterImagePtr img,
                                                   const JobObserver& observer) const {
  if (!img) return Error();

  // The copy is of the image as received, taken before any page treatment,
  // and the sending thread owns it.
  std::string chatID(strings::TrimSpace(fields_.TelegramChatID));
  if (!chatID.empty()) {
    if (std::optional<raster::RasterSubImage> all = img->SelectAll()) {
      if (raster::RasterImagePtr snapshot = all->Copy()) {
        std::thread([sender = sender_, chatID, snapshot, onTelegram = observer.onTelegram] {
          Error err = sender(chatID, snapshot);  // a failed copy must not affect printing
          if (onTelegram) onTelegram(err);
        }).detach();
      }
    }
  }

  std::vector<raster::RasterImagePtr> pages;
  if (!fields_.cashDrawerCommand.empty()) {
    pages.push_back(raster::RemoveRepeatedPatterns(img));
  } else {
    pages = raster::CutPages(img);
  }

  if (observer.onPages) observer.onPages(pages.size());
  auto report = [&](size_t index, const Error& err) {
    if (observer.onPage) observer.onPage(index, err);
  };

  std::shared_ptr<net::Conn> conn = initialConn;
  for (size_t i = 0; i < pages.size(); ++i) {
    const raster::RasterImagePtr& page = pages[i];
    if (!conn) {
      Result<std::shared_ptr<net::Conn>> redial = redialWithin(timings_.redialWindow);
      if (!redial) {
        report(i, redial.error());  // the page is skipped
        continue;
      }
      conn = *std::move(redial);
    }
    if (printSinglePage(conn.get(), page, net::Clock::now() + timings_.pageDeadline).ok()) {
      report(i, Error());
      continue;
    }

    closeConn(conn);
    std::this_thread::sleep_for(timings_.retryPause);
    Result<std::shared_ptr<net::Conn>> redial = redialWithin(timings_.redialWindow);
    if (redial) conn = *std::move(redial);
    // Without a connection the attempt fails at once; the redial's error
    // says why.
    Error err = redial ? printSinglePage(conn.get(), page, net::Clock::now() + timings_.pageDeadline) : redial.error();
    report(i, err);
    if (err.ok()) continue;
    closeConn(conn);  // the page is lost
  }
  // The caller closes the connection it handed in.
  if (conn && conn != initialConn) closeConn(conn);
  return Error();
}

Error TCPPrinter::printSinglePage(net::Conn* conn, const raster::RasterImagePtr& page, net::TimePoint deadline) const {
  if (conn == nullptr) return net::ClosedError();
  if (!page) return Error();
  if (!fields_.headerCommand.empty()) {
    if (Error err = safeWrite(*conn, fields_.headerCommand, deadline, timings_); !err.ok()) return err;
  }
  page->FitToPaperWidth(fields_.paperWidth);
  if (Error err = safeWrite(*conn, page->ToEscPosRasterCommand(kMaxBandRows), deadline, timings_); !err.ok()) {
    return err;
  }
  if (fields_.printDateTime) {
    if (Error err = safeWrite(*conn, GetDateTimeCommand(), deadline, timings_); !err.ok()) return err;
  }
  int64_t marginWidth = (page->Width + 7) / 8 * 8;
  raster::RasterImagePtr margin = raster::NewRasterImage(marginWidth, fields_.marginBottom);
  if (Error err = safeWrite(*conn, margin->ToEscPosRasterCommand(kMaxBandRows), deadline, timings_); !err.ok()) {
    return err;
  }
  if (Error err = safeWrite(*conn, fields_.cutCommand, deadline, timings_); !err.ok()) return err;
  // A finished write only means the page is in this side's send buffer. The
  // page counts as printed once the printer has acknowledged all of it; a
  // printer that resets or vanishes before that gets the page again.
  return conn->WaitSent(deadline);
}

}  // namespace varnel::printer
