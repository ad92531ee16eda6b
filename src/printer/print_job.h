// The raster print job of a TCPPrinter: a received receipt image becomes
// pages, each written as header, fitted raster, date line, blank margin and
// cut, on a connection that is repaired when the printer drops it; a copy of
// the image goes to the printer's Telegram chats.
//
// This is the page loop only. How a job is recorded, answered, taken up
// again after a stop and sent to the printer it goes to is service/jobs.h.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net.h"
#include "base/tasks.h"
#include "printer/eprinter.h"
#include "raster/raster_image.h"

namespace varnel::printer {

class TCPPrinter;

// One run of the job (TCPPrinter::PrintRasterImageWithConn). Reads the
// printer's fields and changes none of them.
class PrintJob {
 public:
  // `printer` must outlive the job; `observer` learns how its pages and its
  // Telegram copy end (the copy's callback runs on the copy's task).
  explicit PrintJob(const TCPPrinter& printer, JobObserver observer = {})
      : printer_(printer), observer_(std::move(observer)) {}

  // Starts the Telegram copy (when chat ids are configured), then prints
  // the pages of `img` on `initialConn` and on the connections it redials
  // after a failure. Pages that fail both attempts are lost. The caller
  // keeps `initialConn`; the job closes it only when an attempt on it
  // fails. Without a runner in the printer's hooks, waits for the copy
  // before it returns. When the printer stays away past its redial window
  // and the observer's onAway says so, ends there with "printer away past
  // its redial window: " and the last dial's error.
  //
  // The job stops early when the token of the job it runs in stops
  // (CurrentCancel): no page or attempt begins after a stop, a pause or a
  // reconnection ends at once, and the page being written goes on until a
  // cut shuts its connection down. It then notes on the token how many
  // pages were not printed and fails with "print cut off by stop"
  // (kCancelled). A job stopped before it began sends no copy either.
  // Succeeds otherwise.
  Error Run(std::shared_ptr<net::Conn> initialConn, const raster::RasterImagePtr& img) const;

 private:
  friend struct TCPPrinterForTest;

  // A page ready to write: fitted to the paper once and encoded once, so
  // that a retry writes exactly the bytes of the first attempt.
  struct PreparedPage {
    std::vector<uint8_t> banner;  // before the header: a moved receipt's first page only
    std::vector<uint8_t> raster;  // GS v 0 bands of the fitted page
    std::vector<uint8_t> margin;  // bands of the blank bottom margin
  };

  // Starts the copy of `img` as a task of `tasks`.
  void sendCopy(const raster::RasterImage& img, TaskRunner& tasks) const;
  // Fits `page` in place to the paper width and encodes it and its margin.
  PreparedPage preparePage(raster::RasterImage& page) const;
  // Writes one attempt at a page: banner, header, raster, date line (made now),
  // margin, cut, then waits until the printer has acknowledged every byte,
  // all under `deadline`. The closed-connection error without a
  // connection; nothing is written for no page.
  Error printSinglePage(net::Conn* conn, const PreparedPage* page, net::TimePoint deadline) const;
  // printSinglePage that a cut of `cancel` ends by shutting `conn` down.
  Error attemptPage(const CancelToken& cancel, net::Conn* conn, const PreparedPage* page) const;

  const TCPPrinter& printer_;
  const JobObserver observer_;
};

}  // namespace varnel::printer
