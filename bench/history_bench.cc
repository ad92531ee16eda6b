// What the print history costs: recording one receipt (its record and its
// image without the white rows written before the reply, its page outcome
// and end written in groups by the store's thread, the oldest record
// removed once the bound is reached; the process's CPU, the store's thread
// included), a waiting receipt's image read back from its record, one
// listing page as the page polls it, and the PNG made when
// someone looks at a receipt. Run it with GLIBC_TUNABLES=glibc.malloc.tcache_count=0
// to allocate as the server does.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/runlog.h"
#include "history/history.h"
#include "raster/raster_image.h"
#include "raster/raster_png.h"
#include "receipt_gen.h"

namespace {

namespace fs = std::filesystem;
using varnel::history::Entry;
using varnel::history::Store;

// A store in a fresh folder of the temporary directory (a real disk here),
// removed at the end.
struct TempStore {
  explicit TempStore(int64_t maxEntries) {
    dir = fs::temp_directory_path() / ("varnel-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    log.SetPath("");
    store.Open((dir / "history").string(), {.maxEntries = maxEntries});
  }
  ~TempStore() { fs::remove_all(dir); }
  fs::path dir;
  varnel::RunLog log;
  Store store{log};
};

Entry receiptEntry(const varnel::raster::RasterImage& img) {
  return Entry{.route = "epos", .kind = "receipt", .printer = "kitchen", .remote = "192.168.1.20:50123",
               .width = img.Width, .height = img.Height};
}

// What one accepted 576 x 3000 receipt adds to its print task.
void BM_HistoryRecordReceipt(benchmark::State& state) {
  auto img = varnel::bench::MakeReceipt(576, 3000, 0, 1);
  TempStore t(state.range(0));
  for (auto _ : state) {
    auto rec = t.store.Begin(receiptEntry(*img), img);
    varnel::printer::JobObserver o = rec->Observer();
    o.onPages(1);
    o.onPage(0, varnel::Error());
    rec->Finish(varnel::Error());
  }
  t.store.Flush();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->Content.size()));
}
// 100: the bound is reached early, so most iterations also remove the oldest.
BENCHMARK(BM_HistoryRecordReceipt)->Arg(100)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// The write before the reply alone: the record and its image.
void BM_HistoryBeginReceipt(benchmark::State& state) {
  auto img = varnel::bench::MakeReceipt(576, 3000, 0, 1);
  TempStore t(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(t.store.Begin(receiptEntry(*img), img));
}
BENCHMARK(BM_HistoryBeginReceipt)->Arg(100)->Unit(benchmark::kMicrosecond);

// What a receipt that waited on disk beyond the budget of waiting images
// costs when its turn comes: its image read back from its record.
void BM_HistoryReadBackReceipt(benchmark::State& state) {
  auto img = varnel::bench::MakeReceipt(576, 3000, 0, 1);
  TempStore t(100);
  auto rec = t.store.Begin(receiptEntry(*img), img);
  for (auto _ : state) {
    if (!rec->KeepImage()) state.SkipWithError("no record to read back");
    auto back = rec->TakeImage();
    if (!back) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->Content.size()));
}
BENCHMARK(BM_HistoryReadBackReceipt)->Unit(benchmark::kMicrosecond);

// One poll of the page: the newest 50 entries read from their files.
void BM_HistoryListPage(benchmark::State& state) {
  auto img = varnel::bench::MakeReceipt(576, 3000, 0, 2);
  TempStore t(1000);
  for (int i = 0; i < 200; ++i) {
    auto rec = t.store.Begin(receiptEntry(*img), img);
    rec->Finish(varnel::Error());
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.store.List({.limit = 50}));
}
BENCHMARK(BM_HistoryListPage)->Unit(benchmark::kMicrosecond);

// A receipt's image read back and made into a PNG (thumbnail or full view).
void BM_HistoryImagePNG(benchmark::State& state) {
  auto img = varnel::bench::MakeReceipt(576, 3000, 0, 3);
  TempStore t(10);
  auto rec = t.store.Begin(receiptEntry(*img), img);
  for (auto _ : state) {
    auto back = t.store.Image(rec->id());
    benchmark::DoNotOptimize(varnel::raster::EncodePNG(**back));
  }
}
BENCHMARK(BM_HistoryImagePNG)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
