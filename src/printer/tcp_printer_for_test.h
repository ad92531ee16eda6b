// Test and benchmark access to the internal operations of TCPPrinter and its
// print job. Production code never includes this header.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/net.h"
#include "printer/print_job.h"
#include "printer/tcp_printer.h"
#include "raster/raster_image.h"

namespace varnel::printer {

struct TCPPrinterForTest {
  static Result<std::shared_ptr<net::Conn>> dial(const TCPPrinter& p) { return p.dial(); }

  static Result<std::shared_ptr<net::Conn>> redialWithin(const TCPPrinter& p, std::chrono::milliseconds maxWait) {
    return p.redialWithin(maxWait);
  }

  // One attempt at a page as the job makes it: fits `page` in place,
  // encodes it and writes it with header, date line, margin and cut.
  static Error printSinglePage(const TCPPrinter& p, net::Conn* conn, raster::RasterImage& page,
                               net::TimePoint deadline) {
    PrintJob job(p);
    PrintJob::PreparedPage prepared = job.preparePage(page);
    return job.printSinglePage(conn, &prepared, deadline);
  }
};

}  // namespace varnel::printer
