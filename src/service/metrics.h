// The service's metrics, served at "/metrics" in the Prometheus text format
// (version 0.0.4): counters of receipts, pages, label lists, Telegram
// copies, alerts and jobs; histograms of print and request times; and, made
// at each scrape from what the service knows then, the printers' states,
// the history's size and the process's own figures.
//
// Counting takes no lock. A printer's or a route's counters are found in a
// table that readers reach with one atomic load; the table only grows (a
// name is added under a lock the first time it is seen: a printer when the
// registry is loaded, a route pattern when the routes are set, a label
// route at its first list, so never on a receipt's way). The
// counters are the Prometheus library's (atomic), the histograms this
// module's own (atomic bucket counts), since the library's histogram takes
// a mutex on every observation. Every operation is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "printer/printer_state.h"

namespace prometheus {
class Counter;
}  // namespace prometheus

namespace varnel::metrics {

// What became of a receipt (a raster sent to a printer: a till's receipt
// or a reprint), label "outcome" of varnel_receipts_total. A receipt counts
// once at its start (accepted, refused, unreached, moved) and once more at
// its end when it was accepted or moved (printed or failed). One accepted
// whose printer then goes away and that moves to the backup counts moved
// as well.
enum class Outcome {
  kAccepted,   // the till was told it prints
  kRefused,    // the printer reported paper end or an open cover
  kUnreached,  // the printer could not be reached
  kPrinted,    // every page confirmed
  kFailed,     // a page was lost, or a print before the reply failed
  kMoved,      // sent to the printer's backup instead; counted on the printer it was meant for
};

// What became of a label list, label "outcome" of varnel_label_lists_total.
enum class LabelOutcome { kPrinted, kFailed, kInvalid, kNoPrinter };

// Where an image sent to Telegram chats came from, label "source" of
// varnel_telegram_copies_total: the copy of a printed receipt, or a
// receipt posted to the Telegram route.
enum class CopySource { kPrinter, kTelegramRoute };

// What became of an alert, label "outcome" of varnel_alerts_total:
// delivered, given up after its attempts, or dropped unsent (a full queue,
// a stop).
enum class AlertOutcome { kSent, kFailed, kDropped };

class Histogram;

// One printer's counters. Made and owned by Metrics, which keeps them as
// long as it lives; a pointer may be kept.
class PrinterCounts {
 public:
  static constexpr size_t kOutcomes = 6;
  PrinterCounts(std::string name, const std::array<prometheus::Counter*, kOutcomes>& outcomes,
                prometheus::Counter* pages);
  ~PrinterCounts();
  PrinterCounts(const PrinterCounts&) = delete;
  PrinterCounts& operator=(const PrinterCounts&) = delete;

  const std::string& name() const { return name_; }
  void Count(Outcome outcome);
  void CountPage();
  // A receipt's last page was confirmed `sinceAccepted` after the till was
  // told it prints (varnel_receipt_print_duration_seconds).
  void ObservePrinted(std::chrono::nanoseconds sinceAccepted);
  const Histogram& printDurations() const { return *printDurations_; }

 private:
  const std::string name_;
  const std::array<prometheus::Counter*, kOutcomes> outcomes_;
  prometheus::Counter* const pages_;
  const std::unique_ptr<Histogram> printDurations_;
};

// What a scrape reads from the rest of the service at that moment.
struct ScrapeInput {
  std::vector<std::string> printers{};          // the registry's names
  std::vector<printer::StateEntry> states{};    // the state board's entries
  std::optional<int64_t> historyEntries{};      // none: the history is not open
  std::optional<int64_t> historyBytes{};
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Makes the counters of these printers now, so that counting for them
  // later takes no lock and their series exist from the start at zero.
  void AddPrinters(const std::vector<std::string>& names);
  // The counters of printer `name`, made the first time a name is seen.
  PrinterCounts& Printer(std::string_view name);
  void CountReceipt(std::string_view printer, Outcome outcome) { Printer(printer).Count(outcome); }

  // Makes the slots of these route patterns now, as AddPrinters does.
  void AddRoutes(const std::vector<std::string>& patterns);
  // One reply: the router's pattern (empty: no route served it, counted as
  // "unmatched"), the status and the time the request took. Patterns must
  // come from a bounded set (the route table), never from a raw path.
  void CountRequest(std::string_view route, int status, std::chrono::nanoseconds elapsed);

  // One label list on the label route `route` ("tspl01", "tspl02").
  void CountLabels(std::string_view route, LabelOutcome outcome);
  void CountTelegramCopy(CopySource source, bool sent);
  void CountAlert(AlertOutcome outcome);

  // varnel_jobs_pending: jobs accepted and not ended (PendingJob holds one).
  void JobStarted();
  void JobEnded();
  // Jobs of an earlier run taken up again at a start, or given up on.
  void CountResumed();
  void CountInterrupted();

  // The whole exposition, text format 0.0.4 (metrics_text.h writes it).
  std::string Expose(const ScrapeInput& input) const;
  // What Expose writes: every family with its samples, series sorted.
  std::vector<prometheus::MetricFamily> Collect(const ScrapeInput& input) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Counts one job as pending for as long as it lives.
class PendingJob {
 public:
  explicit PendingJob(Metrics& m) : m_(m) { m_.JobStarted(); }
  ~PendingJob() { m_.JobEnded(); }
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;

 private:
  Metrics& m_;
};

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace varnel::metrics
