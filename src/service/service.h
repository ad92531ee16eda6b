// The service: start-up and shutdown, the route table, the printer registry
// and the state every handler shares. All state lives in one Service object
// so tests can run several instances side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/runlog.h"
#include "base/tasks.h"
#include "history/history.h"
#include "printer/eprinter.h"
#include "service/config_file.h"
#include "service/executor.h"
#include "service/image_budget.h"
#include "service/metrics.h"
#include "service/printer_events.h"
#include "service/tls_settings.h"

namespace varnel {

namespace http {
class Router;
struct ServerOptions;
}  // namespace http

class Listener;
class Service;

// Builds the route table with every handler bound to the service. The
// service itself knows no handler: the table is handed in by its owner.
using RouterFactory = std::function<std::shared_ptr<http::Router>(Service&)>;

// How long Stop lets a background job go on after asking it to stop: a page
// being written may finish; then the job is cut off.
inline constexpr auto kStopGrace = std::chrono::seconds(2);

// How long Stop waits for requests in progress with printers of these time
// limits: above the longest a request can take (the test print of a page
// whose two attempts both time out, with the reconnection between them; a
// label print is shorter). The unit's TimeoutStopSec is above it.
std::chrono::milliseconds RequestWaitAtStop(const printer::Timings& timings);

// How long a stop that is cut off (Service::CutOff) still waits for the
// failure replies of the requests it cut.
inline constexpr auto kCutOffReplyWait = std::chrono::seconds(1);

struct ServiceOptions {
  std::string listenHost = "0.0.0.0";
  uint16_t listenPort = 8069;  // 0: the system picks a free port
  RouterFactory routes;        // empty: no routes, every path is 404
  // The HTTPS listener beside the plain one, with the same routes: its
  // address and the operator's certificate files (TLSSettingsFromEnv).
  // nullopt: none.
  std::optional<TLSSettings> tls{};
  // How long a client may stall (TLS handshake, request header or body, a
  // reply it does not take in) on either listener; nullopt: the server's
  // own limit. Tests shorten it.
  std::optional<std::chrono::milliseconds> stallTimeout{};
  // The time limits of the configured printers; nullopt: the production
  // ones (printer::Timings). Tests shorten them.
  std::optional<printer::Timings> printerTimings{};
  // Bytes of images that receipts waiting for their printer keep in memory
  // (image_budget.h); nullopt: kWaitingImageBudget. Tests shrink it.
  std::optional<int64_t> waitingImageBudget{};
};

class Service final : public TaskRunner {
 public:
  explicit Service(ServiceOptions options = {});
  // Stops; every thread the service started has been joined when it returns.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the configuration, registers the routes and starts serving.
  // Returns the empty text; problems are reported in the run log. A second
  // Start while running does nothing.
  std::string Start(const std::string& cfgPath, const std::string& lgPath);
  // Shuts the listeners down, answering the requests in progress (they are
  // bounded by their printers' time limits), then stops the background
  // jobs: each gets kStopGrace to finish the page it writes, then it is cut
  // off and logged ("print cut off by stop: printer=%s pages_left=%d"). Then
  // clears the registry. Does nothing when not running.
  void Stop();
  // Hurries a Stop in progress (or the next one): the requests in progress
  // are cut off (their printer writes end at once, CurrentCancel, so each
  // gets its failure reply) and waited for at most kCutOffReplyWait; the
  // background jobs are cut off without their grace and stay to be taken
  // up at the next start, as any stop leaves them. Safe from any thread.
  void CutOff();

  // Waits until the server is listening and gives its port, or nullopt when
  // listening failed, the service is stopped, or the time ran out.
  std::optional<uint16_t> WaitListening(std::chrono::milliseconds timeout);
  // The same for the HTTPS listener: nullopt also when it is off or could
  // not start (the run log says why).
  std::optional<uint16_t> WaitTLSListening(std::chrono::milliseconds timeout);

  RunLog& Log() { return log_; }
  ConfigFile& Config() { return config_; }
  // The print history, opened by Start in the configuration file's folder.
  history::Store& History() { return history_; }
  // The images of receipts waiting for their printer held in memory.
  ImageBudget& WaitingImages() { return waitingImages_; }
  // Every printer's last known state; the registry's printers report
  // to it, and its changes reach the run log and the alerts.
  printer::StateBoard& PrinterStates() { return events_.Board(); }
  // The counters behind "/metrics"; they live as long as the service.
  metrics::Metrics& Metrics() { return metrics_; }
  // The exposition of "/metrics": the counters with the printers' states,
  // the history's size and the process's figures as they are now.
  std::string MetricsText();

  // The printer of that name, or null; takes mu_ only for the look-up.
  std::shared_ptr<printer::EPrinter> LookupPrinter(std::string_view name);
  // Queues an alert (alerts.h) when alerts are set; never blocks.
  void SendAlert(alerts::Alert alert) { events_.SendAlert(std::move(alert)); }
  // The registry as it is now (null before Start and after Stop).
  std::shared_ptr<const printer::PrinterMap> Printers();
  // Replaces the whole registry (the reload after a save). The printers
  // are taken over as in Start (EPrinter::AdoptedBy): their background work
  // becomes jobs of this service, their lost Telegram copies are logged, and
  // a printer with chat ids gets a warning while the relay is unusable.
  void ReplacePrinters(std::shared_ptr<const printer::PrinterMap> printers);

  // Runs `task` as a background job on the service's executor (executor.h):
  // asynchronous prints, Telegram copies and sends, the reload, history
  // writes. The job may use this service until it ends; Stop stops it
  // (CurrentCancel) and waits for it. An exception that escapes the job is
  // logged ("background task failed: task=%s err=%v") and ends only that
  // job. A job that cannot be queued (the service is stopped, or no thread
  // can start) is logged ("background task not started: task=%s err=%v")
  // and returned as the error.
  Error Go(JobSpec spec, std::function<void()> task);
  Error Go(std::string name, std::function<void()> task) override;
  // Names of the background jobs queued or running, oldest first.
  std::vector<std::string> RunningTasks() { return executor_.Jobs(); }

 private:
  // The listeners of one Start, taken down whole by Stop.
  struct Listeners {
    std::shared_ptr<Listener> http;
    std::shared_ptr<Listener> https;  // null when off
    // The token the listeners' handlers run under; CutOff cuts it.
    CancelSource requests;
  };

  // The configuration's printers, taken over by this service; an empty map
  // (and the warning) when it yields none.
  std::shared_ptr<const printer::PrinterMap> loadPrinters();
  // The listeners' options; their handlers run under `requests`.
  http::ServerOptions serverOptions(const CancelToken& requests);
  // The HTTPS listener on `router`, or null (the run log says why it is off).
  std::shared_ptr<Listener> startTLS(std::shared_ptr<const http::Router> router, const std::string& cfgPath,
                                     const CancelToken& requests);
  // Cuts off the requests of `listeners` and bounds their wait.
  static void cutRequests(Listeners& listeners);
  // Takes the listeners of a start whose plain listener failed, if any.
  std::optional<Listeners> takeFailedStart();
  // One line per job the stop cut off.
  void logCutOffs(const std::vector<Executor::CutOff>& cut);
  // The registry with every printer taken over by this service (`loaded`
  // itself when there is nothing to take over).
  std::shared_ptr<const printer::PrinterMap> adoptPrinters(std::shared_ptr<const printer::PrinterMap> loaded);
  // One warning per printer with chat ids when the relay cannot be used.
  void warnRelayUnusable(const printer::PrinterMap& printers);
  // Makes the printers' counters before any receipt of theirs is counted.
  void addPrinterMetrics(const printer::PrinterMap& printers);

  // Declared in the order they depend on each other, so that each is
  // destroyed before what it uses: jobs log, read the configuration and
  // write the history; requests start jobs.
  ServiceOptions options_;
  metrics::Metrics metrics_;  // everything below counts into it
  RunLog log_;
  ConfigFile config_{log_};
  history::Store history_{log_};
  ImageBudget waitingImages_{options_.waitingImageBudget.value_or(kWaitingImageBudget)};
  PrinterEvents events_{log_, *this, &metrics_};
  Executor executor_{{.onFailure = [this](const std::string& job, const std::string& what) {
    log_.logErrorf("background task failed: task={} err={}", job, what);
  }}};

  std::mutex mu_;  // guards the fields below
  std::shared_ptr<const printer::PrinterMap> printers_;
  // Set by Start and taken by Stop: the service is running while it is set.
  std::optional<Listeners> listeners_;
  // The listeners a Stop is taking down, for CutOff.
  std::optional<Listeners> stopping_;
  bool cutOff_ = false;  // CutOff was called; cleared by Start
  // Read from the environment by Start (settings::kMaxClientConns).
  int maxClientConns_ = 0;
};

}  // namespace varnel
