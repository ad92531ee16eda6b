// The printer interfaces the service programs against, and loading the
// configuration file (config.h) into a registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "printer/config.h"
#include "printer/printer_state.h"

namespace varnel::raster {
class RasterImage;
using RasterImagePtr = std::shared_ptr<RasterImage>;
}  // namespace varnel::raster

namespace varnel::net {
class Conn;
}  // namespace varnel::net

namespace varnel::printer {

// Learns how a raster print job goes. Every callback is optional. onPages
// and onPage are called on the job's task; onTelegram on the Telegram copy's
// own thread, possibly after the job has ended, so what the callbacks hold
// must stay valid on their own (a shared_ptr they capture).
struct JobObserver {
  std::function<void(size_t pages)> onPages;                  // the page list is made
  std::function<void(size_t page, const Error& err)> onPage;  // 0-based; success: printed
  std::function<void(const Error& err)> onTelegram;           // the Telegram copy ended
  // A job taken up again after the service stopped under it: its first
  // `skipPages` pages were dealt with by the earlier run and are neither
  // printed nor reported, and with `skipCopy` its Telegram copy is not
  // sent again.
  size_t skipPages = 0;
  bool skipCopy = false;
};

// A printer held in the registry. Implementations are immutable after
// construction, so one printer may serve any number of requests at once.
class EPrinter {
 public:
  virtual ~EPrinter() = default;
  virtual std::string Address() const = 0;
  virtual Error OpenCashBox() const = 0;
  virtual Error Ping() const = 0;
  virtual Error PrintRasterImage(raster::RasterImagePtr img) const = 0;
  virtual Error PrintRaw(std::span<const uint8_t> data) const = 0;
  // PrintRasterImage that reports to `observer`. A printer that cannot tell
  // pages apart prints as PrintRasterImage does and reports nothing.
  virtual Error PrintRasterImageObserved(raster::RasterImagePtr img, const JobObserver& observer) const {
    (void)observer;
    return PrintRasterImage(std::move(img));
  }
};

// A printer that can connect now and print a raster later.
class AsyncRasterPrinter : public EPrinter {
 public:
  // Opens a connection for a later print; the caller owns it.
  virtual Result<std::shared_ptr<net::Conn>> DialRasterImage() const = 0;
  // Prints the image's pages on `conn`; the caller keeps ownership of it.
  virtual Error PrintRasterImageWithConn(std::shared_ptr<net::Conn> conn,
                                         raster::RasterImagePtr img) const = 0;
  // Asks the printer on `conn`, a connection DialRasterImage made, for its
  // real-time status; none when it does not answer or is not asked. The
  // default asks nothing.
  virtual std::optional<PrinterStatus> CheckStatus(net::Conn& conn) const {
    (void)conn;
    return std::nullopt;
  }
  // PrintRasterImageWithConn that reports to `observer`; the default reports
  // nothing.
  virtual Error PrintRasterImageWithConnObserved(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img,
                                                 const JobObserver& observer) const {
    (void)observer;
    return PrintRasterImageWithConn(std::move(conn), std::move(img));
  }
};

// The printer registry: printer name (exact) to printer.
using PrinterMap = std::map<std::string, std::shared_ptr<EPrinter>, std::less<>>;

// Reads and decodes a configuration file into a registry. Prints on
// standard output (not the run log) "Error opening config file: %v",
// "Error decoding config file: %v" or "No printers configured" as the case
// may be; an empty configuration gives the error
// "no printers configured or all failed to open". Errors are returned
// unchanged, so their kind tells whether the content was unusable.
Result<PrinterMap> LoadPrinters(const std::string& filename);

// The same from content already read; a read error in `content` gives the
// "Error opening config file" line and is returned unchanged.
Result<PrinterMap> LoadPrintersFrom(const Result<std::string>& content);

}  // namespace varnel::printer
