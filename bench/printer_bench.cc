// Cost of getting one receipt page to a printer over loopback TCP: the raw
// write of its encoded bytes through safeWrite, and the whole page as the
// print job writes it (header, fitting, encoding, margin, cut).
#include <chrono>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "base/net.h"
#include "printer/tcp_printer.h"
#include "printer/tcp_printer_for_test.h"
#include "raster/raster_image.h"
#include "receipt_gen.h"
#include "support/fake_printer.h"

namespace varnel::printer {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPageHeight = 3000;  // a long receipt, 576 x 3000 dots

struct Setup {
  std::unique_ptr<testsupport::FakePrinter> fake;
  std::shared_ptr<net::Conn> conn;
};

// A fake printer that counts but keeps nothing, and one connection to it.
bool setUp(benchmark::State& state, Setup& s) {
  auto fake = testsupport::FakePrinter::Start({.keepBytes = false});
  if (!fake) {
    state.SkipWithError(fake.error().message().c_str());
    return false;
  }
  auto conn = net::Dial((*fake)->Address(), 1s);
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return false;
  }
  s.fake = std::move(*fake);
  s.conn = *conn;
  return true;
}

void BM_SafeWriteOnePage(benchmark::State& state) {
  raster::RasterImagePtr page = bench::MakeReceipt(576, kPageHeight, 0, 1);
  std::vector<uint8_t> bytes = page->ToEscPosRasterCommand(1024);
  Setup s;
  if (!setUp(state, s)) return;
  for (auto _ : state) {
    Error err = safeWrite(*s.conn, bytes, net::Clock::now() + 300s);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["page_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_SafeWriteOnePage)->UseRealTime();

void BM_PrintSinglePage(benchmark::State& state) {
  raster::RasterImagePtr source = bench::MakeReceipt(512, kPageHeight, 0, 2);  // fitted with a margin
  TCPPrinter::Fields f;
  f.headerCommand = {0x1B, 0x40, 0x0A};
  f.cutCommand = {0x1D, 0x56, 0x01};
  f.printDateTime = true;
  TCPPrinter printer(std::move(f));
  Setup s;
  if (!setUp(state, s)) return;
  size_t before = s.fake->TotalBytes();
  for (auto _ : state) {
    state.PauseTiming();
    auto page = std::make_shared<raster::RasterImage>(*source);  // the job fits its own page
    state.ResumeTiming();
    Error err = TCPPrinterForTest::printSinglePage(printer, s.conn.get(), *page, net::Clock::now() + 300s);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  (void)s.conn->Close();
  s.fake->WaitForFinished(0, std::chrono::milliseconds(10'000));
  state.SetBytesProcessed(static_cast<int64_t>(s.fake->TotalBytes() - before));
}
BENCHMARK(BM_PrintSinglePage)->UseRealTime();

}  // namespace
}  // namespace varnel::printer

BENCHMARK_MAIN();
