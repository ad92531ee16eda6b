/*
 * Keeps the service's counters and histograms and turns them into Prometheus metric families at
 * each scrape. The plain counters and the pending gauge live in the library's registry. Each
 * printer's, route's and label route's series sit in a GrowOnlyTable entry: counting finds it with
 * one atomic load, and only the first sight of a name takes a lock and registers its series.
 * Collect merges the registry's families, with series sorted by labels, with families built from
 * the tables and from the ScrapeInput, and Expose passes the result to WriteText.
 */
#include "service/metrics.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "base/process_stats.h"
#include "service/metrics_text.h"

namespace varnel::metrics {

// A histogram whose observations take no lock: one atomic count per bucket
// and an atomic sum in nanoseconds. A scrape reads the buckets one by one,
// so it may see an observation in the count before the sum; each series
// still only grows.
class Histogram {
 public:
  // `bounds`: upper bounds in seconds, ascending.
  explicit Histogram(std::span<const double> bounds)
      : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
    // Bounds are converted once to whole nanoseconds so that Observe compares integers, e.g.
    // 0.0005 s becomes 500000 ns.
    for (double b : bounds) boundsNs_.push_back(static_cast<int64_t>(b * 1e9));
    // There are bounds.size() + 1 slots, the extra one for observations above the last bound, and
    // each starts at zero.
    for (size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
  }

  void Observe(std::chrono::nanoseconds d) {
    // A negative duration is clamped to zero, so it lands in the first bucket and adds nothing to
    // the sum.
    const int64_t ns = std::max<int64_t>(d.count(), 0);
    size_t i = 0;
    while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  // Buckets are stored one per range but exposed cumulatively: counts 2, 0, 3 become buckets 2, 2,
  // 5. The last bucket is given the bound +Inf, and its running total is also used as
  // sample_count, so the count always equals the +Inf bucket within one scrape.
  prometheus::ClientMetric Collect() const {
    prometheus::ClientMetric m;
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      double bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    m.histogram.sample_count = cumulative;
    // The sum is kept as integer nanoseconds so it can be added atomically, and it is turned into
    // seconds only here.
    m.histogram.sample_sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return m;
  }

 private:
  // Kept in seconds for the "le" labels; boundsNs_ holds the same bounds for comparisons.
  const std::vector<double> bounds_;
  std::vector<int64_t> boundsNs_;
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // the last one: above every bound
  std::atomic<uint64_t> sumNs_{0};
};

namespace {

// From a quick receipt to one that waited out a printer's redial window.
constexpr double kPrintBounds[] = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
// From a status poll answered from memory to a print made before the reply.
constexpr double kRequestBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10,   30};

// The order must follow the Outcome enum, because PrinterCounts::Count indexes by the enum's
// value; kOutcomes is 6, one per name.
constexpr std::string_view kOutcomeNames[PrinterCounts::kOutcomes] = {"accepted", "refused", "unreached",
                                                                       "printed",  "failed",  "moved"};
// The order follows LabelOutcome, which CountLabels uses as an index.
constexpr std::string_view kLabelOutcomeNames[] = {"printed", "failed", "invalid", "no_printer"};
// Each configured printer gets one state series per name here. A printer whose current state name
// is not in this list gets 0 on every series.
constexpr std::string_view kStateNames[] = {"ready",   "paper_low", "paper_out",   "cover_open",
                                            "offline", "error",     "unreachable", "unknown"};
// The route label for requests no route served. Its slot is made when Impl is built.
constexpr std::string_view kUnmatched = "unmatched";
// Status codes counted one by one; others are not sent by this server.
constexpr int kMinStatus = 100;
// Codes outside 100..599 are not counted by code, but RouteSlot::Count still times them.
constexpr int kMaxStatus = 599;

// Entries by name that readers find without a lock. Entries are never
// removed; a new name publishes a new sorted view of every entry, and the
// views published before stay until the table goes, since a reader may
// still be looking at one. Names come from bounded sets (the registry's
// printers, the route table), so the table and its views stay small.
template <class T>
class GrowOnlyTable {
 public:
  // The entry of `key`, made with make(key) the first time. T keeps its
  // own name (T::name()), which the views point into.
  template <class Make>
  T& Get(std::string_view key, Make&& make) {
    // Fast path without the lock. The acquire load pairs with the release store below, so an entry
    // reached through a view is fully built.
    if (T* t = find(current_.load(std::memory_order_acquire), key)) return *t;
    // A writer may have added the key between the lockless look and this lock, so the latest view
    // is searched again. A relaxed load is enough here, since every store happens under this
    // mutex.
    std::scoped_lock lock(mu_);
    const View* view = current_.load(std::memory_order_relaxed);
    if (T* t = find(view, key)) return *t;
    // Each entry is held by a unique_ptr, so growth of owned_ never moves it, and the references
    // handed out and the pointers in the views stay valid.
    T* made = owned_.emplace_back(make(key)).get();
    // Copy on write: a published view is never changed, so a reader walking an older view is
    // unaffected. Each new name copies the whole view, which stays cheap only because the sets are
    // bounded.
    auto next = std::make_unique<View>(view != nullptr ? *view : View{});
    // Keeping the view sorted lets find binary-search and lets ForEach yield entries in name
    // order.
    auto at = std::lower_bound(next->begin(), next->end(), made->name(),
                               [](const auto& e, std::string_view k) { return e.first < k; });
    // The key is a view into the entry's own name, which lives as long as owned_ does.
    next->insert(at, {std::string_view(made->name()), made});
    current_.store(next.get(), std::memory_order_release);
    // Kept rather than freed, since a reader may still hold the previous pointer.
    views_.push_back(std::move(next));
    return *made;
  }

  // Calls f on every entry, sorted by name.
  template <class F>
  void ForEach(F&& f) const {
    // Walks one snapshot: entries added during the walk are not visited. Before the first Get
    // there is no view, and f is never called.
    if (const View* view = current_.load(std::memory_order_acquire)) {
      for (const auto& entry : *view) f(*entry.second);
    }
  }

 private:
  using View = std::vector<std::pair<std::string_view, T*>>;

  // A null view means the table is still empty. Otherwise it binary-searches the sorted view for
  // an exact name match.
  static T* find(const View* view, std::string_view key) {
    if (view == nullptr) return nullptr;
    auto at = std::lower_bound(view->begin(), view->end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return at != view->end() && at->first == key ? at->second : nullptr;
  }

  std::mutex mu_;  // guards owned_ and views_; taken only to add a name
  std::vector<std::unique_ptr<T>> owned_;
  std::vector<std::unique_ptr<View>> views_;
  // Points to the latest view; it is set only under mu_.
  std::atomic<const View*> current_{nullptr};
};

// One route pattern's requests by status code, and their durations.
class RouteSlot {
 public:
  // Each route's durations use kRequestBounds, with 15 bounds plus the overflow bucket.
  explicit RouteSlot(std::string pattern) : pattern_(std::move(pattern)), durations_(kRequestBounds) {
    for (auto& c : byStatus_) c.store(0, std::memory_order_relaxed);
  }
  const std::string& name() const { return pattern_; }
  void Count(int status, std::chrono::nanoseconds elapsed) {
    // Out-of-range codes are skipped here only; the duration below is observed for every reply.
    if (status >= kMinStatus && status <= kMaxStatus) {
      byStatus_[status - kMinStatus].fetch_add(1, std::memory_order_relaxed);
    }
    durations_.Observe(elapsed);
  }
  // The status must be within 100..599, since it is used unchecked as an index. Collect only asks
  // within that range.
  uint64_t Requests(int status) const { return byStatus_[status - kMinStatus].load(std::memory_order_relaxed); }
  const Histogram& durations() const { return durations_; }

 private:
  const std::string pattern_;
  // Indexed by status minus 100: 500 slots, e.g. 404 goes to slot 304.
  std::array<std::atomic<uint64_t>, kMaxStatus - kMinStatus + 1> byStatus_;
  Histogram durations_;
};

// One label route's lists by outcome.
struct LabelSlot {
  std::string route;
  // Indexed by LabelOutcome; they point to series owned by the registry's label family.
  std::array<prometheus::Counter*, std::size(kLabelOutcomeNames)> outcomes{};
  const std::string& name() const { return route; }
};

// Returns an empty family; callers push its samples.
prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// One gauge sample; without labels it is written as a bare "name value".
prometheus::ClientMetric gauge(double value, std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

}  // namespace

// The counters belong to the registry's families in Metrics::Impl. These pointers stay valid for
// as long as that Metrics lives.
PrinterCounts::PrinterCounts(std::string name, const std::array<prometheus::Counter*, kOutcomes>& outcomes,
                             prometheus::Counter* pages)
    : name_(std::move(name)), outcomes_(outcomes), pages_(pages), printDurations_(std::make_unique<Histogram>(kPrintBounds)) {}

PrinterCounts::~PrinterCounts() = default;

// The enum's value is the index into the array built from kOutcomeNames, so 'printed' is slot 3.
void PrinterCounts::Count(Outcome outcome) { outcomes_[static_cast<size_t>(outcome)]->Increment(); }

void PrinterCounts::CountPage() { pages_->Increment(); }

void PrinterCounts::ObservePrinted(std::chrono::nanoseconds sinceAccepted) { printDurations_->Observe(sinceAccepted); }

// Created once per Metrics. The families are members initialised in declaration order, so the
// registry exists before any family is registered in it.
struct Metrics::Impl {
  // The library's registry holds the plain counters and the pending gauge;
  // the rest of the exposition is made at each scrape (Expose).
  prometheus::Registry registry;
  // This family gets no series of its own; printer() adds six per printer, one per outcome.
  prometheus::Family<prometheus::Counter>& receipts =
      prometheus::BuildCounter()
          .Name("varnel_receipts_total")
          .Help("Receipts sent to a printer (till receipts and reprints) by what became of them.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& pages = prometheus::BuildCounter()
                                                       .Name("varnel_pages_printed_total")
                                                       .Help("Receipt pages the printer took in full.")
                                                       .Register(registry);
  prometheus::Family<prometheus::Counter>& labels = prometheus::BuildCounter()
                                                        .Name("varnel_label_lists_total")
                                                        .Help("Label lists by label route and outcome.")
                                                        .Register(registry);
  prometheus::Family<prometheus::Counter>& copies =
      prometheus::BuildCounter()
          .Name("varnel_telegram_copies_total")
          .Help("Receipt images sent to Telegram chats: copies of printed receipts (source printer) and receipts "
                "of the Telegram route (source telegram_route).")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& alerts = prometheus::BuildCounter()
                                                        .Name("varnel_alerts_total")
                                                        .Help("Alerts to the alert URL by outcome.")
                                                        .Register(registry);
  // A single unlabeled series, moved up and down by JobStarted and JobEnded.
  prometheus::Gauge& pending = prometheus::BuildGauge()
                                   .Name("varnel_jobs_pending")
                                   .Help("Jobs accepted and not yet ended.")
                                   .Register(registry)
                                   .Add({});
  prometheus::Counter& resumed = prometheus::BuildCounter()
                                     .Name("varnel_jobs_resumed_total")
                                     .Help("Jobs of an earlier run taken up again at a start.")
                                     .Register(registry)
                                     .Add({});
  prometheus::Counter& interrupted = prometheus::BuildCounter()
                                         .Name("varnel_jobs_interrupted_total")
                                         .Help("Jobs of an earlier run given up at a start.")
                                         .Register(registry)
                                         .Add({});
  // The first index is the CopySource value (printer 0, telegram route 1) and the second is sent
  // (failed 0, sent 1).
  std::array<std::array<prometheus::Counter*, 2>, 2> copyCounts{};  // [source][sent]
  // Indexed by AlertOutcome: sent, failed, dropped.
  std::array<prometheus::Counter*, 3> alertCounts{};

  GrowOnlyTable<PrinterCounts> printers;
  GrowOnlyTable<RouteSlot> routes;
  GrowOnlyTable<LabelSlot> labelRoutes;
  RouteSlot* unmatched = nullptr;

  Impl() {
    // All four copy series and all three alert series are made now, so they are exposed at zero
    // before anything is counted.
    constexpr std::string_view kSources[] = {"printer", "telegram_route"};
    for (size_t s = 0; s < 2; ++s) {
      copyCounts[s][0] = &copies.Add({{"source", std::string(kSources[s])}, {"outcome", "failed"}});
      copyCounts[s][1] = &copies.Add({{"source", std::string(kSources[s])}, {"outcome", "sent"}});
    }
    constexpr std::string_view kAlertOutcomes[] = {"sent", "failed", "dropped"};
    for (size_t i = 0; i < alertCounts.size(); ++i) {
      alertCounts[i] = &alerts.Add({{"outcome", std::string(kAlertOutcomes[i])}});
    }
    // The slot is made now and its pointer cached. CountRequest with an empty route then skips the
    // table, and "unmatched" is always exposed.
    unmatched = &routes.Get(kUnmatched, [](std::string_view p) { return std::make_unique<RouteSlot>(std::string(p)); });
  }

  PrinterCounts& printer(std::string_view name) {
    // The lambda runs only on a name's first sight, under the table's mutex. It registers the
    // printer's six outcome series and its page series before the entry is published.
    return printers.Get(name, [this](std::string_view n) {
      std::array<prometheus::Counter*, PrinterCounts::kOutcomes> outcomes{};
      for (size_t i = 0; i < outcomes.size(); ++i) {
        outcomes[i] = &receipts.Add({{"printer", std::string(n)}, {"outcome", std::string(kOutcomeNames[i])}});
      }
      return std::make_unique<PrinterCounts>(std::string(n), outcomes, &pages.Add({{"printer", std::string(n)}}));
    });
  }

  // Route slots hold only this module's atomics, so making one registers nothing with the
  // registry.
  RouteSlot& route(std::string_view pattern) {
    return routes.Get(pattern, [](std::string_view p) { return std::make_unique<RouteSlot>(std::string(p)); });
  }

  // Routes not added ahead of time are made at their first list, and that list takes the table
  // lock once.
  LabelSlot& labelRoute(std::string_view name) {
    return labelRoutes.Get(name, [this](std::string_view n) {
      auto slot = std::make_unique<LabelSlot>();
      slot->route = std::string(n);
      for (size_t i = 0; i < slot->outcomes.size(); ++i) {
        slot->outcomes[i] = &labels.Add({{"route", slot->route}, {"outcome", std::string(kLabelOutcomeNames[i])}});
      }
      return slot;
    });
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}

Metrics::~Metrics() = default;

void Metrics::AddPrinters(const std::vector<std::string>& names) {
  // Called only to create entries; the returned reference is not needed.
  for (const std::string& name : names) (void)impl_->printer(name);
}

PrinterCounts& Metrics::Printer(std::string_view name) { return impl_->printer(name); }

void Metrics::AddRoutes(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) (void)impl_->route(p);
}

void Metrics::CountRequest(std::string_view route, int status, std::chrono::nanoseconds elapsed) {
  // An empty pattern goes straight to the cached "unmatched" slot, and any other goes through the
  // table.
  RouteSlot& slot = route.empty() ? *impl_->unmatched : impl_->route(route);
  slot.Count(status, elapsed);
}

void Metrics::CountLabels(std::string_view route, LabelOutcome outcome) {
  // The LabelOutcome value indexes the slot's counters in kLabelOutcomeNames order.
  impl_->labelRoute(route).outcomes[static_cast<size_t>(outcome)]->Increment();
}

void Metrics::CountTelegramCopy(CopySource source, bool sent) {
  // For example, a failed copy of a printed receipt increments copyCounts[0][0].
  impl_->copyCounts[static_cast<size_t>(source)][sent ? 1 : 0]->Increment();
}

void Metrics::CountAlert(AlertOutcome outcome) { impl_->alertCounts[static_cast<size_t>(outcome)]->Increment(); }

void Metrics::JobStarted() { impl_->pending.Increment(); }

// Balanced against JobStarted; PendingJob pairs the two by scope.
void Metrics::JobEnded() { impl_->pending.Decrement(); }

void Metrics::CountResumed() { impl_->resumed.Increment(); }

void Metrics::CountInterrupted() { impl_->interrupted.Increment(); }

std::string Metrics::Expose(const ScrapeInput& input) const { return WriteText(Collect(input)); }

std::vector<prometheus::MetricFamily> Metrics::Collect(const ScrapeInput& input) const {
  using prometheus::MetricType;
  // Holds the library's own families: receipts, pages, labels, copies, alerts and the three job
  // series.
  std::vector<prometheus::MetricFamily> out = impl_->registry.Collect();
  // The library keeps a family's series in a hash map: sorted, the text
  // reads the same from one scrape to the next.
  for (prometheus::MetricFamily& f : out) {
    // Labels are compared as whole vectors, in lexicographic order, so each family's series come
    // out in a stable order.
    std::sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  }

  auto print = family("varnel_receipt_print_duration_seconds",
                      "Time from a receipt's acceptance to its last page confirmed by the printer.",
                      MetricType::Histogram);
  // The table yields printers sorted by name, so these series need no sort.
  impl_->printers.ForEach([&](const PrinterCounts& p) {
    prometheus::ClientMetric m = p.printDurations().Collect();
    m.label = {{"printer", p.name()}};
    print.metric.push_back(std::move(m));
  });
  out.push_back(std::move(print));

  auto requests = family("varnel_http_requests_total",
                         "HTTP requests by route pattern (\"unmatched\" when no route served them) and status code.",
                         MetricType::Counter);
  auto durations = family("varnel_http_request_duration_seconds",
                          "Time from a request's head being read to its reply being ready, by route pattern.",
                          MetricType::Histogram);
  // For each route in name order, codes come in ascending order, and only codes seen at least once
  // are written. A route with no replies still shows its duration histogram.
  impl_->routes.ForEach([&](const RouteSlot& r) {
    for (int status = kMinStatus; status <= kMaxStatus; ++status) {
      if (uint64_t n = r.Requests(status); n > 0) {
        prometheus::ClientMetric m;
        // The label names are listed alphabetically, code before route.
        m.label = {{"code", std::to_string(status)}, {"route", r.name()}};
        m.counter.value = static_cast<double>(n);
        requests.metric.push_back(std::move(m));
      }
    }
    prometheus::ClientMetric m = r.durations().Collect();
    m.label = {{"route", r.name()}};
    durations.metric.push_back(std::move(m));
  });
  out.push_back(std::move(requests));
  out.push_back(std::move(durations));

  auto states = family("varnel_printer_state",
                       "A configured printer's last known state: 1 for the current state, 0 for the others.",
                       MetricType::Gauge);
  auto seen = family("varnel_printer_state_seen_timestamp_seconds",
                     "Unix time when a printer's state was last learnt; absent while it never was.",
                     MetricType::Gauge);
  // Follows the order of input.printers and finds each printer's entry by a linear search. A
  // printer with no entry gets "unknown" = 1 and 0 on the other seven.
  for (const std::string& name : input.printers) {
    auto it = std::find_if(input.states.begin(), input.states.end(), [&](const auto& e) { return e.name == name; });
    std::string_view current = it == input.states.end() ? "unknown" : printer::StateName(it->state);
    for (std::string_view s : kStateNames) {
      states.metric.push_back(gauge(s == current ? 1 : 0, {{"printer", name}, {"state", std::string(s)}}));
    }
    // A zero time means the state was never learnt, so no timestamp series is written for that
    // printer.
    if (it != input.states.end() && it->seen.time_since_epoch().count() != 0) {
      double at = std::chrono::duration<double>(it->seen.time_since_epoch()).count();
      seen.metric.push_back(gauge(at, {{"printer", name}}));
    }
  }
  out.push_back(std::move(states));
  out.push_back(std::move(seen));

  // Both sizes are needed: if either is missing, both history families are left out of this
  // scrape.
  if (input.historyEntries && input.historyBytes) {
    auto entries = family("varnel_history_entries", "Jobs kept in the print history.", MetricType::Gauge);
    entries.metric.push_back(gauge(static_cast<double>(*input.historyEntries)));
    auto bytes = family("varnel_history_bytes", "Bytes the print history's records and payloads take.",
                        MetricType::Gauge);
    bytes.metric.push_back(gauge(static_cast<double>(*input.historyBytes)));
    out.push_back(std::move(entries));
    out.push_back(std::move(bytes));
  }

  // Named as every Prometheus client library names them.
  if (Result<proc::ProcessStats> p = proc::ReadProcessStats()) {
    // Builds a family with one unlabeled sample. The value goes in the field matching the type,
    // since WriteText reads that field. If the stats read above fails, all six process families
    // are left out of this scrape.
    auto one = [&](std::string name, std::string help, MetricType type, double value) {
      auto f = family(std::move(name), std::move(help), type);
      prometheus::ClientMetric m;
      if (type == MetricType::Counter) {
        m.counter.value = value;
      } else {
        m.gauge.value = value;
      }
      f.metric.push_back(std::move(m));
      out.push_back(std::move(f));
    };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
        p->cpuSeconds);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        static_cast<double>(p->residentBytes));
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        static_cast<double>(p->virtualBytes));
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, static_cast<double>(p->openFds));
    one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(p->maxFds));
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
        p->startTimeSeconds);
  }
  return out;
}

}  // namespace varnel::metrics
