// Placeholder for the raster print job until the page cutting, pattern
// removal and raster encoding it needs are in the raster module; replaced by
// print_job.cc then. Every raster operation reports that it is missing.
#include "printer/tcp_printer.h"

namespace varnel::printer {
namespace {
Error missing() { return Error::New("raster print job not built yet"); }
}  // namespace

Result<std::shared_ptr<net::Conn>> TCPPrinter::DialRasterImage() const { return dial(); }
Error TCPPrinter::PrintRasterImage(raster::RasterImagePtr) const { return missing(); }
Error TCPPrinter::PrintRasterImageWithConn(std::shared_ptr<net::Conn>, raster::RasterImagePtr) const {
  return missing();
}
Error TCPPrinter::printSinglePage(net::Conn*, const raster::RasterImagePtr&, net::TimePoint) const {
  return missing();
}

}  // namespace varnel::printer
