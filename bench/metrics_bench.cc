// What the metrics cost: every count one receipt makes (its printer's
// counters found by name among 20, accepted, two pages, printed with its
// time, the job pending and ended, the HTTP request with its duration), on
// one thread and on several counting on the same printer; and a scrape
// with 20 printers: the exposition alone, its text by the service's writer
// beside the library's serializer, and the whole answer over HTTP.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include "http/router.h"
#include "routes/routes.h"
#include "service/metrics.h"
#include "service/metrics_text.h"
#include "service/service.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using varnel::metrics::Metrics;
using varnel::metrics::Outcome;

constexpr int kPrinters = 20;

std::vector<std::string> printerNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kPrinters; ++i) names.push_back(fmt::format("printer-{:02}", i));
  return names;
}

// The route table's patterns, taken from the real one.
std::vector<std::string> routePatterns() {
  varnel::Service s;
  return varnel::routes::NewRouter(s)->Patterns();
}

// One counter set shared by every thread of a run, as the service has one.
Metrics* shared = nullptr;

void BM_CountOneReceipt(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Metrics();
    shared->AddPrinters(printerNames());
    shared->AddRoutes(routePatterns());
  }
  // Every thread counts for the same printer: the worst case for the
  // shared counters' cache lines.
  const std::string name = "printer-07";
  for (auto _ : state) {
    varnel::metrics::PrinterCounts& p = shared->Printer(name);
    {
      varnel::metrics::PendingJob pending(*shared);
      p.Count(Outcome::kAccepted);
      p.CountPage();
      p.CountPage();
      p.Count(Outcome::kPrinted);
      p.ObservePrinted(850ms);
    }
    shared->CountRequest("/{name}/cgi-bin/epos/service.cgi", 200, 2ms);
  }
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_CountOneReceipt)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A service's counters after a busy day: every printer with receipts,
// pages and times, every route with requests.
std::unique_ptr<Metrics> busyMetrics() {
  auto m = std::make_unique<Metrics>();
  m->AddPrinters(printerNames());
  m->AddRoutes(routePatterns());
  for (const std::string& name : printerNames()) {
    for (int i = 0; i < 100; ++i) {
      m->CountReceipt(name, Outcome::kAccepted);
      m->CountReceipt(name, Outcome::kPrinted);
      m->Printer(name).CountPage();
      m->Printer(name).ObservePrinted(std::chrono::milliseconds(50 * i));
    }
  }
  for (const std::string& p : routePatterns()) {
    for (int code : {200, 400, 404, 500}) m->CountRequest(p, code, 3ms);
  }
  return m;
}

// What a scrape of that service reads besides the counters: 20 printers,
// all ready, and a history of 1000 jobs.
varnel::metrics::ScrapeInput busyInput() {
  varnel::metrics::ScrapeInput in;
  in.printers = printerNames();
  for (const std::string& name : in.printers) {
    in.states.push_back({.name = name,
                         .state = varnel::printer::State::kReady,
                         .eposStatus = 2,
                         .seen = std::chrono::system_clock::now()});
  }
  in.historyEntries = 1000;
  in.historyBytes = 150 << 20;
  return in;
}

// The whole exposition: the families collected (with /proc read) and
// written as text.
void BM_ExposeTwentyPrinters(benchmark::State& state) {
  std::unique_ptr<Metrics> m = busyMetrics();
  const varnel::metrics::ScrapeInput in = busyInput();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = m->Expose(in);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExposeTwentyPrinters)->Unit(benchmark::kMicrosecond);

// The same families written as text by the service's writer and by the
// library's TextSerializer: why the service has its own.
void BM_WriteTextTwentyPrinters(benchmark::State& state) {
  const std::vector<prometheus::MetricFamily> families = busyMetrics()->Collect(busyInput());
  for (auto _ : state) {
    std::string text = varnel::metrics::WriteText(families);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteTextTwentyPrinters)->Unit(benchmark::kMicrosecond);

void BM_LibrarySerializerTwentyPrinters(benchmark::State& state) {
  const std::vector<prometheus::MetricFamily> families = busyMetrics()->Collect(busyInput());
  const prometheus::TextSerializer serializer;
  for (auto _ : state) {
    std::string text = serializer.Serialize(families);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LibrarySerializerTwentyPrinters)->Unit(benchmark::kMicrosecond);

// GET /metrics on a running service with 20 printers (never contacted) and
// its history open: connect, request, the exposition, the reply read.
void BM_ScrapeOverHTTP(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("varnel-metrics-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string config = "{";
  for (const std::string& name : printerNames()) {
    if (config.size() > 1) config += ',';
    config += fmt::format(R"("{}":{{"address":"127.0.0.1:9"}})", name);
  }
  config += "}";
  {
    std::FILE* f = std::fopen((dir / "config.json").c_str(), "w");
    std::fputs(config.c_str(), f);
    std::fclose(f);
  }
  // The service's own log lines would mix with the benchmark's report.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ::dup2(::fileno(devnull), STDOUT_FILENO);
  {
    varnel::Service s({.listenHost = "127.0.0.1", .listenPort = 0, .routes = varnel::routes::NewRouter});
    s.Start((dir / "config.json").string(), (dir / "run.log").string());
    std::optional<uint16_t> port = s.WaitListening(5s);
    if (!port) {
      state.SkipWithError("service not listening");
    } else {
      for (auto _ : state) {
        auto reply = varnel::testing::HttpDo(*port, "GET", "/metrics");
        if (!reply || reply->status != 200) {
          state.SkipWithError("scrape failed");
          break;
        }
        benchmark::DoNotOptimize(reply->body);
      }
    }
    s.Stop();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(devnull);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScrapeOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
