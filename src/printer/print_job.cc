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
  Result<std::shared_ptr<net::Conn>> conn = dial();
  if (!conn) return conn.error();
  Error err = PrintRasterImageWithConn(*conn, std::move(img));
  (void)(*conn)->Close();  // the job reports nothing about its connection
  return err;
}

Error TCPPrinter::PrintRasterImageWithConn(std::shared_ptr<net::Conn> initialConn, raster::RasterImagePtr img) const {
  // A size out of range would make a page's buffers unbounded.
  if (!fields_.invalidSetting.ok()) return fields_.invalidSetting;
  if (!img) return Error();

  // The copy is of the image as received, taken before any page treatment,
  // and the sending thread owns it.
  std::string chatID(strings::TrimSpace(fields_.TelegramChatID));
  if (!chatID.empty()) {
    if (std::optional<raster::RasterSubImage> all = img->SelectAll()) {
      if (raster::RasterImagePtr snapshot = all->Copy()) {
        std::thread([sender = sender_, chatID, snapshot] {
          (void)sender(chatID, snapshot);  // a failed copy must not affect printing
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

  std::shared_ptr<net::Conn> conn = initialConn;
  for (const raster::RasterImagePtr& page : pages) {
    if (!conn) {
      Result<std::shared_ptr<net::Conn>> redial = redialWithin(timings_.redialWindow);
      if (!redial) continue;  // the page is skipped
      conn = *std::move(redial);
    }
    if (printSinglePage(conn.get(), page, net::Clock::now() + timings_.pageDeadline).ok()) continue;

    closeConn(conn);
    std::this_thread::sleep_for(timings_.retryPause);
    if (Result<std::shared_ptr<net::Conn>> redial = redialWithin(timings_.redialWindow)) conn = *std::move(redial);
    if (printSinglePage(conn.get(), page, net::Clock::now() + timings_.pageDeadline).ok()) continue;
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
