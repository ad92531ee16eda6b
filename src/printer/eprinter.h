// The printer interfaces the service programs against, and loading the
// configuration file (config.h) into a registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "printer/config.h"

namespace varnel::raster {
class RasterImage;
using RasterImagePtr = std::shared_ptr<RasterImage>;
}  // namespace varnel::raster

namespace varnel::net {
class Conn;
}  // namespace varnel::net

namespace varnel::printer {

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
};

// A printer that can connect now and print a raster later.
class AsyncRasterPrinter : public EPrinter {
 public:
  // Opens a connection for a later print; the caller owns it.
  virtual Result<std::shared_ptr<net::Conn>> DialRasterImage() const = 0;
  // Prints the image's pages on `conn`; the caller keeps ownership of it.
  virtual Error PrintRasterImageWithConn(std::shared_ptr<net::Conn> conn,
                                         raster::RasterImagePtr img) const = 0;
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
