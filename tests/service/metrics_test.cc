// The metrics module on its own: what each count does to the exposition,
// the histograms' buckets, the printers' state gauges, and counting from
// many threads while new printers and routes appear.
#include "service/metrics.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/prom_text.h"

namespace varnel::metrics {
namespace {

using namespace std::chrono_literals;
using testsupport::Series;

// Checks the metrics registry by rendering it with Expose and parsing the text back into a map
// from full series string to value, so each assertion reads one sample by name. scrape does the
// rendering and parsing. If the text does not parse, scrape fails the test and returns an empty
// map. at looks up one series and gives NaN when it is absent. NaN never compares equal to a
// number, so a missing series fails even an EXPECT_EQ against 0. The tests cover counters per
// label set, histogram buckets, printer state gauges built from a ScrapeInput, and counts made
// from concurrent threads.
testsupport::Samples scrape(const Metrics& m, const ScrapeInput& in = {}) {
  std::string text = m.Expose(in);
  Result<testsupport::Samples> samples = testsupport::ParseExposition(text);
  // The exposition text is streamed after the parser's error, so a failure shows exactly what
  // Expose wrote.
  EXPECT_TRUE(samples.has_value()) << samples.error().message() << "\n" << text;
  // On a parse failure the map is empty, so every later lookup gives NaN and fails its check
  // rather than crashing.
  return samples.value_or(testsupport::Samples{});
}

// The value of `series`, or NaN when the exposition lacks it.
double at(const testsupport::Samples& s, const std::string& series) {
  auto it = s.find(series);
  // std::nan("") equals nothing, not even itself, so comparing an absent series against 0 still
  // fails.
  return it == s.end() ? std::nan("") : it->second;
}

TEST(Metrics, EachCountLandsOnItsOwnSeries) {
  Metrics m;
  // Added printers get every receipt outcome and their page counter created at zero. A name never
  // added ("new" below) still gets its series on first count, as the expected table shows.
  m.AddPrinters({"kitchen", "bar"});
  // Made at zero before anything is counted, so rates and alerts see them.
  testsupport::Samples before = scrape(m);
  EXPECT_EQ(at(before, Series("varnel_receipts_total", {{"printer", "bar"}, {"outcome", "moved"}})), 0);
  EXPECT_EQ(at(before, Series("varnel_pages_printed_total", {{"printer", "kitchen"}})), 0);

  m.CountReceipt("kitchen", Outcome::kAccepted);
  m.CountReceipt("kitchen", Outcome::kAccepted);
  m.CountReceipt("kitchen", Outcome::kPrinted);
  m.CountReceipt("kitchen", Outcome::kFailed);
  m.CountReceipt("bar", Outcome::kRefused);
  m.CountReceipt("bar", Outcome::kUnreached);
  m.CountReceipt("bar", Outcome::kMoved);
  m.CountReceipt("new", Outcome::kAccepted);  // a printer not added beforehand
  m.Printer("kitchen").CountPage();
  m.Printer("kitchen").CountPage();
  m.CountLabels("tspl01", LabelOutcome::kPrinted);
  m.CountLabels("tspl02", LabelOutcome::kInvalid);
  m.CountLabels("tspl02", LabelOutcome::kNoPrinter);
  m.CountLabels("tspl02", LabelOutcome::kFailed);
  m.CountTelegramCopy(CopySource::kPrinter, true);
  m.CountTelegramCopy(CopySource::kTelegramRoute, false);
  m.CountAlert(AlertOutcome::kSent);
  m.CountAlert(AlertOutcome::kDropped);
  m.CountAlert(AlertOutcome::kDropped);
  m.CountResumed();
  m.CountInterrupted();
  m.CountInterrupted();
  // Two starts and one end must leave varnel_jobs_pending at 1, so the gauge is starts minus ends.
  m.JobStarted();
  m.JobStarted();
  m.JobEnded();
  // Routes are labelled by pattern, not by concrete path. An empty route is exposed as
  // "unmatched", so the 404 and the 301 share one duration histogram whose count is 2.
  m.CountRequest("/{name}/cgi-bin/epos/service.cgi", 200, 1ms);
  m.CountRequest("/{name}/cgi-bin/epos/service.cgi", 500, 1ms);
  m.CountRequest("", 404, 1ms);
  m.CountRequest("", 301, 1ms);

  struct Want {
    std::string series;
    double value;
  };
  // The zero entries check that unused label combinations exist at zero: kitchen's refused
  // receipts, bar's pages, failed copies from a printer, and failed alerts.
  const Want kWant[] = {
      {Series("varnel_receipts_total", {{"printer", "kitchen"}, {"outcome", "accepted"}}), 2},
      {Series("varnel_receipts_total", {{"printer", "kitchen"}, {"outcome", "printed"}}), 1},
      {Series("varnel_receipts_total", {{"printer", "kitchen"}, {"outcome", "failed"}}), 1},
      {Series("varnel_receipts_total", {{"printer", "kitchen"}, {"outcome", "refused"}}), 0},
      {Series("varnel_receipts_total", {{"printer", "bar"}, {"outcome", "refused"}}), 1},
      {Series("varnel_receipts_total", {{"printer", "bar"}, {"outcome", "unreached"}}), 1},
      {Series("varnel_receipts_total", {{"printer", "bar"}, {"outcome", "moved"}}), 1},
      {Series("varnel_receipts_total", {{"printer", "new"}, {"outcome", "accepted"}}), 1},
      {Series("varnel_pages_printed_total", {{"printer", "kitchen"}}), 2},
      {Series("varnel_pages_printed_total", {{"printer", "bar"}}), 0},
      {Series("varnel_label_lists_total", {{"route", "tspl01"}, {"outcome", "printed"}}), 1},
      {Series("varnel_label_lists_total", {{"route", "tspl02"}, {"outcome", "invalid"}}), 1},
      {Series("varnel_label_lists_total", {{"route", "tspl02"}, {"outcome", "no_printer"}}), 1},
      {Series("varnel_label_lists_total", {{"route", "tspl02"}, {"outcome", "failed"}}), 1},
      {Series("varnel_telegram_copies_total", {{"source", "printer"}, {"outcome", "sent"}}), 1},
      {Series("varnel_telegram_copies_total", {{"source", "printer"}, {"outcome", "failed"}}), 0},
      {Series("varnel_telegram_copies_total", {{"source", "telegram_route"}, {"outcome", "failed"}}), 1},
      {Series("varnel_alerts_total", {{"outcome", "sent"}}), 1},
      {Series("varnel_alerts_total", {{"outcome", "dropped"}}), 2},
      {Series("varnel_alerts_total", {{"outcome", "failed"}}), 0},
      {Series("varnel_jobs_resumed_total"), 1},
      {Series("varnel_jobs_interrupted_total"), 2},
      {Series("varnel_jobs_pending"), 1},
      {Series("varnel_http_requests_total", {{"route", "/{name}/cgi-bin/epos/service.cgi"}, {"code", "200"}}), 1},
      {Series("varnel_http_requests_total", {{"route", "/{name}/cgi-bin/epos/service.cgi"}, {"code", "500"}}), 1},
      {Series("varnel_http_requests_total", {{"route", "unmatched"}, {"code", "404"}}), 1},
      {Series("varnel_http_requests_total", {{"route", "unmatched"}, {"code", "301"}}), 1},
      {Series("varnel_http_request_duration_seconds_count", {{"route", "unmatched"}}), 2},
  };
  testsupport::Samples s = scrape(m);
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.series);
    // Exact equality on doubles holds because every expected value is a small integer count.
    EXPECT_EQ(at(s, w.series), w.value);
  }
}

TEST(Metrics, HistogramBucketsHoldEveryObservationAtOrBelowTheirBound) {
  Metrics m;
  // 1 ms sits exactly on a bound, 1.5 ms between two, 40 s above the last.
  m.CountRequest("/ping", 200, 1ms);
  m.CountRequest("/ping", 200, 1500us);
  m.CountRequest("/ping", 200, 40s);
  m.CountRequest("/ping", 200, -5ms);  // a clock step: counted as no time
  m.Printer("kitchen").ObservePrinted(3s);
  testsupport::Samples s = scrape(m);
  auto bucket = [&](const char* le) {
    return at(s, Series("varnel_http_request_duration_seconds_bucket", {{"route", "/ping"}, {"le", le}}));
  };
  // Buckets are cumulative and their bounds inclusive. The negative time, counted as 0, is alone
  // in 0.0005; 1 ms joins at 0.001; 1.5 ms joins at 0.0025; 40 s reaches only +Inf. That is why 30
  // still holds 3.
  EXPECT_EQ(bucket("0.0005"), 1);
  EXPECT_EQ(bucket("0.001"), 2);
  EXPECT_EQ(bucket("0.0025"), 3);
  EXPECT_EQ(bucket("30"), 3);
  EXPECT_EQ(bucket("+Inf"), 4);
  EXPECT_EQ(at(s, Series("varnel_http_request_duration_seconds_count", {{"route", "/ping"}})), 4);
  // The sum is 0 + 0.001 + 0.0015 + 40 = 40.0025, which shows the -5 ms step added nothing rather
  // than -0.005. NEAR absorbs floating-point rounding in the sum.
  EXPECT_NEAR(at(s, Series("varnel_http_request_duration_seconds_sum", {{"route", "/ping"}})), 40.0025, 1e-9);
  auto print = [&](const char* le) {
    return at(s, Series("varnel_receipt_print_duration_seconds_bucket", {{"printer", "kitchen"}, {"le", le}}));
  };
  // Print durations use their own bucket bounds: 3 s lies above 2.5 and within 5.
  EXPECT_EQ(print("2.5"), 0);
  EXPECT_EQ(print("5"), 1);
  EXPECT_EQ(print("+Inf"), 1);
  EXPECT_EQ(at(s, Series("varnel_receipt_print_duration_seconds_sum", {{"printer", "kitchen"}})), 3);
}

TEST(Metrics, EachConfiguredPrinterHasExactlyOneCurrentState) {
  using printer::State;
  // 1765854245500 ms is 1765854245.5 s, the value the seen-timestamp gauge must show, half second
  // kept.
  const auto seen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765854245500));
  ScrapeInput in;
  // The configured list decides which printers appear. bar has no state entry and must read
  // unknown, while "removed" has a state but is not configured and must not appear anywhere.
  in.printers = {"bar", "kitchen", "silent", "gone"};
  in.states = {
      {.name = "kitchen", .state = State::kPaperOut, .eposStatus = 0, .seen = seen},
      {.name = "gone", .state = State::kUnreachable, .eposStatus = 0, .seen = seen},
      {.name = "silent", .state = State::kUnknown, .eposStatus = 0, .seen = {}},
      {.name = "removed", .state = State::kReady, .eposStatus = 0, .seen = seen},  // no longer configured
  };
  Metrics m;
  testsupport::Samples s = scrape(m, in);
  const std::pair<std::string, std::string> kCurrent[] = {
      {"bar", "unknown"}, {"kitchen", "paper_out"}, {"silent", "unknown"}, {"gone", "unreachable"}};
  const char* kStates[] = {"ready", "paper_low", "paper_out", "cover_open", "offline", "error", "unreachable", "unknown"};
  // Each printer gets one series per state, exactly one of them at 1 and the rest at 0, so a state
  // change moves the 1 rather than removing a series.
  for (const auto& [name, current] : kCurrent) {
    SCOPED_TRACE(name);
    for (const char* state : kStates) {
      EXPECT_EQ(at(s, Series("varnel_printer_state", {{"printer", name}, {"state", state}})), state == current ? 1 : 0)
          << state;
    }
  }
  // Every series name of every family is scanned, so no metric may carry the unconfigured printer.
  for (const auto& [series, value] : s) {
    EXPECT_EQ(series.find("removed"), std::string::npos) << series;
  }
  EXPECT_EQ(at(s, Series("varnel_printer_state_seen_timestamp_seconds", {{"printer", "kitchen"}})), 1765854245.5);
  // Never learnt: no time at all rather than 1970.
  EXPECT_FALSE(s.contains(Series("varnel_printer_state_seen_timestamp_seconds", {{"printer", "bar"}})));
  EXPECT_FALSE(s.contains(Series("varnel_printer_state_seen_timestamp_seconds", {{"printer", "silent"}})));
  EXPECT_FALSE(s.contains(Series("varnel_history_entries")));  // history not open

  // Setting the history sizes makes the history gauges appear. The process gauges come from the
  // test process itself, so only a positive value is checked.
  in.historyEntries = 7;
  in.historyBytes = 4096;
  s = scrape(m, in);
  EXPECT_EQ(at(s, Series("varnel_history_entries")), 7);
  EXPECT_EQ(at(s, Series("varnel_history_bytes")), 4096);
  EXPECT_GT(at(s, Series("process_resident_memory_bytes")), 0);
  EXPECT_GT(at(s, Series("process_open_fds")), 0);
}

// Printers and routes seen for the first time while other threads count on
// the ones already there and scrapes run: no count is lost.
TEST(Metrics, CountsFromManyThreadsWhileNewNamesAppear) {
  Metrics m;
  // Only p0 exists beforehand. p1 to p9 and every /rN route are first created inside the threads,
  // racing with counts on names already present.
  m.AddPrinters({"p0"});
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Ten printer names and seven routes are cycled. Routes are offset by thread index, so
        // every name is hit by all threads.
        std::string name = "p" + std::to_string(i % 10);
        m.CountReceipt(name, Outcome::kAccepted);
        m.Printer(name).CountPage();
        m.Printer(name).ObservePrinted(1ms);
        m.CountRequest("/r" + std::to_string((i + t) % 7), 200, 1ms);
        // Thread 0 also renders every 500 rounds, four times in all, so exposition runs while
        // series are being created and incremented.
        if (t == 0 && i % 500 == 0) (void)m.Expose({});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  testsupport::Samples s = scrape(m);
  // Totals are summed over all names so they do not depend on how rounds fell on names: 6 threads
  // × 2000 rounds = 12000 for each kind of count.
  double accepted = 0, pages = 0, printed = 0, requests = 0;
  for (int p = 0; p < 10; ++p) {
    std::string name = "p" + std::to_string(p);
    accepted += at(s, Series("varnel_receipts_total", {{"printer", name}, {"outcome", "accepted"}}));
    pages += at(s, Series("varnel_pages_printed_total", {{"printer", name}}));
    printed += at(s, Series("varnel_receipt_print_duration_seconds_count", {{"printer", name}}));
  }
  for (int r = 0; r < 7; ++r) {
    requests += at(s, Series("varnel_http_requests_total", {{"route", "/r" + std::to_string(r)}, {"code", "200"}}));
  }
  EXPECT_EQ(accepted, kThreads * kRounds);
  EXPECT_EQ(pages, kThreads * kRounds);
  EXPECT_EQ(printed, kThreads * kRounds);
  EXPECT_EQ(requests, kThreads * kRounds);
}

}  // namespace
}  // namespace varnel::metrics
