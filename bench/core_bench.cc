// The service core's per-request costs: routing a path (the till route with
// its wildcard, a miss, a redirect) and writing one run-log line (console
// and file, open/append/close per line).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/runlog.h"
#include "http/router.h"

namespace {

using varnel::http::Request;
using varnel::http::ResponseWriter;
using varnel::http::Router;

Router serviceRoutes() {
  Router r;
  auto noop = [](ResponseWriter&, Request&) {};
  for (const char* p : {"/ping", "/tspl/label01", "/tspl/label02", "/{name}/cgi-bin/epos/service.cgi",
                        "/telegram/{chat_id}/cgi-bin/epos/service.cgi", "/config", "/api/config",
                        "/api/config/test/{name}", "/log", "/api/log"}) {
    r.Handle(p, noop);
  }
  return r;
}

void BM_RouteResolve(benchmark::State& state, const char* path) {
  Router router = serviceRoutes();
  for (auto _ : state) {
    Request req;
    req.path = path;
    benchmark::DoNotOptimize(router.Resolve(req));
  }
}
BENCHMARK_CAPTURE(BM_RouteResolve, epos, "/kitchen/cgi-bin/epos/service.cgi");
BENCHMARK_CAPTURE(BM_RouteResolve, log_page, "/log");
BENCHMARK_CAPTURE(BM_RouteResolve, miss, "/favicon.ico");
BENCHMARK_CAPTURE(BM_RouteResolve, redirect, "//kitchen/./cgi-bin/epos/service.cgi");

void BM_RunLogLine(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / ("varnel-bench-" + std::to_string(::getpid()) + ".log");
  varnel::RunLog log;
  log.SetPath(path.string());
  // Point the console at /dev/null while timing: the line still costs its
  // one write, and the benchmark's own report is not lost.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  for (auto _ : state) log.logInfof("epos request: remote={} printer={}", "192.168.1.20:50123", "kitchen");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(devnull);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RunLogLine);

}  // namespace

BENCHMARK_MAIN();
