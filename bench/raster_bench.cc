// Raster pipeline benchmarks. Each transform reports bytes per second of
// raster processed; the Memcpy cases copy the same bytes in the same run,
// so a transform's cost can be read as a ratio to memcpy, both with the
// bytes in the cache (as the transforms find them here) and without.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "raster/raster_cutline.h"
#include "raster/raster_epos.h"
#include "raster/raster_image.h"
#include "raster/raster_pattern.h"
#include "raster/raster_png.h"
#include "receipt_gen.h"

namespace varnel::bench {
namespace {

using raster::RasterImagePtr;

constexpr int64_t kPaperWidth = 576;
constexpr int64_t kReceiptRows = 3000;

const RasterImagePtr& plainReceipt() {
  static RasterImagePtr img = MakeReceipt(kPaperWidth, kReceiptRows, 0, 1);
  return img;
}
const RasterImagePtr& cutReceipt() {
  static RasterImagePtr img = MakeReceipt(kPaperWidth, kReceiptRows, 3, 2);
  return img;
}
const RasterImagePtr& kitchenReceipt() {
  static RasterImagePtr img = MakeKitchenReceipt(kReceiptRows, 3, 3);
  return img;
}
const RasterImagePtr& wideReceipt() {
  static RasterImagePtr img = MakeReceipt(640, kReceiptRows, 0, 4);
  return img;
}
const std::string& eposDocument() {
  static std::string doc = MakeEposDocument(*plainReceipt());
  return doc;
}

void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MemcpyRaster(benchmark::State& state) {
  const std::vector<uint8_t>& src = plainReceipt()->Content;
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  setBytes(state, src.size());
}
BENCHMARK(BM_MemcpyRaster);

// The same copy from and to memory the cache does not hold: a ring of
// copies far larger than the last-level cache, a different pair each
// iteration. A transform that reads an image just received is closer to
// this than to the hot copy above, which stays in the cache between runs.
template <typename Bytes>
void memcpyCold(benchmark::State& state, const Bytes& src) {
  constexpr size_t kCopies = 192;  // about 40 MB each way for the raster
  const size_t n = src.size();
  std::vector<uint8_t> from(n * kCopies), to(n * kCopies);
  for (size_t i = 0; i < kCopies; ++i) std::memcpy(&from[i * n], src.data(), n);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(&to[i * n], &from[i * n], n);
    benchmark::ClobberMemory();
    i = (i + 1) % kCopies;
  }
  setBytes(state, n);
}

void BM_MemcpyRasterCold(benchmark::State& state) { memcpyCold(state, plainReceipt()->Content); }
BENCHMARK(BM_MemcpyRasterCold);

void BM_MemcpyDocument(benchmark::State& state) {
  const std::string& src = eposDocument();
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  setBytes(state, src.size());
}
BENCHMARK(BM_MemcpyDocument);

void BM_MemcpyDocumentCold(benchmark::State& state) { memcpyCold(state, eposDocument()); }
BENCHMARK(BM_MemcpyDocumentCold);

void BM_DecodeDocument(benchmark::State& state) {
  const std::string& doc = eposDocument();
  for (auto _ : state) {
    auto img = raster::NewRasterImageFromXML(doc);
    if (!img.has_value() || *img == nullptr) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(img);
  }
  setBytes(state, doc.size());
}
BENCHMARK(BM_DecodeDocument);

void BM_CutPagesNoBar(benchmark::State& state) {
  const RasterImagePtr& img = plainReceipt();
  for (auto _ : state) {
    auto pages = raster::CutPages(img);
    if (pages.size() != 1) state.SkipWithError("unexpected pages");
    benchmark::DoNotOptimize(pages);
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_CutPagesNoBar);

void BM_CutPagesThreeBars(benchmark::State& state) {
  const RasterImagePtr& img = cutReceipt();
  for (auto _ : state) {
    auto pages = raster::CutPages(img);
    if (pages.size() != 4) state.SkipWithError("expected four pages");
    benchmark::DoNotOptimize(pages);
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_CutPagesThreeBars);

void BM_RemoveRepeatedPatterns(benchmark::State& state) {
  const RasterImagePtr& img = kitchenReceipt();
  for (auto _ : state) {
    RasterImagePtr out = raster::RemoveRepeatedPatterns(img);
    if (out == img) state.SkipWithError("no repeat removed");
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_RemoveRepeatedPatterns);

void BM_RemoveRepeatedPatternsNone(benchmark::State& state) {
  const RasterImagePtr& img = plainReceipt();
  for (auto _ : state) {
    RasterImagePtr out = raster::RemoveRepeatedPatterns(img);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_RemoveRepeatedPatternsNone);

// Fitting works in place, so every iteration gets a fresh copy; the copy
// is outside the timed part.
void BM_FitNarrow640(benchmark::State& state) {
  const RasterImagePtr& img = wideReceipt();
  for (auto _ : state) {
    state.PauseTiming();
    raster::RasterImage work = *img;
    state.ResumeTiming();
    work.FitToPaperWidth(kPaperWidth);
    benchmark::DoNotOptimize(work.Content.data());
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_FitNarrow640);

void BM_FitMargin512(benchmark::State& state) {
  static RasterImagePtr img = MakeReceipt(512, kReceiptRows, 0, 5);
  for (auto _ : state) {
    state.PauseTiming();
    raster::RasterImage work = *img;
    state.ResumeTiming();
    work.FitToPaperWidth(kPaperWidth);
    benchmark::DoNotOptimize(work.Content.data());
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_FitMargin512);

void BM_EncodeEscPos(benchmark::State& state) {
  const RasterImagePtr& img = plainReceipt();
  for (auto _ : state) {
    auto out = img->ToEscPosRasterCommand(1024);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_EncodeEscPos);

void BM_SnapshotCopy(benchmark::State& state) {
  const RasterImagePtr& img = plainReceipt();
  for (auto _ : state) {
    RasterImagePtr copy = img->SelectAll()->Copy();
    benchmark::DoNotOptimize(copy);
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_SnapshotCopy);

void BM_EncodePNG(benchmark::State& state) {
  const RasterImagePtr& img = plainReceipt();
  for (auto _ : state) {
    auto png = raster::EncodePNG(*img);
    benchmark::DoNotOptimize(png);
  }
  setBytes(state, img->Content.size());
}
BENCHMARK(BM_EncodePNG);

}  // namespace
}  // namespace varnel::bench

BENCHMARK_MAIN();
