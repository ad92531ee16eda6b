// The service: start-up and shutdown, the route table, the printer registry
// and the state every handler shares. All state lives in one Service object
// so tests can run several instances side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "service/config_file.h"
#include "service/history.h"
#include "service/printer_events.h"
#include "printer/eprinter.h"
#include "service/runlog.h"
#include "service/tls_settings.h"

namespace varnel {

namespace http {
class Server;
class Router;
struct ServerOptions;
}  // namespace http

class Service;

// Builds the route table with every handler bound to the service. The
// service itself knows no handler: the table is handed in by its owner.
using RouterFactory = std::function<std::shared_ptr<http::Router>(Service&)>;

// How long Stop waits for background tasks: the time limit of a Telegram
// send (30 s) and some slack, so that copies and sends in flight finish.
// A print job on a printer that is gone can take far longer; it is logged
// and left to end with the process.
inline constexpr std::chrono::milliseconds kStopTaskWait = std::chrono::seconds(35);

struct ServiceOptions {
  std::string listenHost = "0.0.0.0";
  uint16_t listenPort = 8069;  // 0 picks a free port (tests)
  RouterFactory routes;        // empty: no routes, every path is 404
  std::chrono::milliseconds stopTaskWait = kStopTaskWait;  // tests shorten it
  // The HTTPS listener beside the plain one, with the same routes: its
  // address and the operator's certificate files (TLSSettingsFromEnv).
  // nullopt: none.
  std::optional<TLSSettings> tls;
  // How long a client may stall (TLS handshake, request header or body, a
  // reply it does not take in) on either listener; nullopt: the server's
  // own limit. Tests shorten it.
  std::optional<std::chrono::milliseconds> stallTimeout;
};

class Service final : public TaskRunner {
 public:
  explicit Service(ServiceOptions options = {});
  // Stops, then waits for every background task without a time limit, so
  // no task ever finds the service destroyed. A process that must not wait
  // (RunningTasks() or UnfinishedRequests() after Stop) ends without
  // destroying it.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the configuration, registers the routes and starts serving.
  // Returns the empty text; problems are reported in the run log. A second
  // Start while running does nothing.
  std::string Start(const std::string& cfgPath, const std::string& lgPath);
  // Shuts the server down gracefully, waits up to stopTaskWait for the
  // background tasks (logging those still running when the time is up) and
  // clears the registry. Does nothing when not running.
  void Stop();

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
  // Every printer's last known state; the registry's TCP printers report
  // to it, and its changes reach the run log and the alerts.
  printer::StateBoard& PrinterStates() { return events_.Board(); }

  // The printer of that name, or null; takes mu_ only for the look-up.
  std::shared_ptr<printer::EPrinter> LookupPrinter(std::string_view name);
  // The registry as it is now (null before Start and after Stop).
  std::shared_ptr<const printer::PrinterMap> Printers();
  // Replaces the whole registry (the reload after a save). TCP printers
  // are taken over as in Start: their background work becomes tasks of this
  // service, their lost Telegram copies are logged, and a printer with chat
  // ids gets a warning while the relay is unusable.
  void ReplacePrinters(std::shared_ptr<const printer::PrinterMap> printers);

  // Runs `task` on a background thread of its own (asynchronous prints,
  // Telegram copies and sends, the reload) and tracks it until it ends:
  // Stop waits for it within its bound, the destructor without one, so a
  // task may use this service for as long as it runs. An exception that
  // escapes the task is logged with `name` ("background task failed:
  // task=%s err=%v") and ends only that task. A thread that cannot be
  // started is logged too and returned as the error.
  Error Go(std::string name, std::function<void()> task) override;
  // Names of the background tasks still running, oldest first.
  std::vector<std::string> RunningTasks();
  // Requests whose handler was still running when the last Stop gave up
  // waiting for them (they finish on their worker and use the service).
  int UnfinishedRequests() const { return unfinishedRequests_; }

 private:
  void serve(std::shared_ptr<http::Server> server);
  bool listenFailed();
  http::ServerOptions serverOptions();
  // Starts the HTTPS listener on `router`, or logs why it stays off. Under mu_.
  void startTLS(std::shared_ptr<const http::Router> router, const std::string& cfgPath);
  void serveTLS(std::shared_ptr<http::Server> server, std::string shownAddr);
  // Shuts the HTTPS listener down (if `server` is set) and waits for its task.
  void stopTLS(std::shared_ptr<http::Server> server);
  // After a listener's Shutdown: counts and logs the requests it left running.
  void noteUnfinished(const http::Server& server);
  // The registry with every TCP printer's JobHooks pointing at this service
  // (`loaded` itself when they all do already).
  std::shared_ptr<const printer::PrinterMap> adoptPrinters(std::shared_ptr<const printer::PrinterMap> loaded);
  // One warning per printer with chat ids when the relay cannot be used.
  void warnRelayUnusable(const printer::PrinterMap& printers);
  void runTask(uint64_t id, std::function<void()>& task);
  void finishTask(uint64_t id);
  std::string taskName(uint64_t id);
  // Waits until no task runs or `bound` has passed; logs what is left.
  void waitForTasks(std::chrono::milliseconds bound);

  ServiceOptions options_;
  RunLog log_;
  ConfigFile config_{log_};
  history::Store history_{log_};
  PrinterEvents events_{log_, *this};

  std::mutex mu_;  // guards printers_, server_, tlsServer_, stopCount_, stopped_
  std::shared_ptr<const printer::PrinterMap> printers_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<http::Server> tlsServer_;  // the HTTPS listener, or null
  std::atomic<int> unfinishedRequests_{0};
  uint64_t stopCount_ = 0;
  // Set by Stop, cleared by Start: a reload that ends after Stop has
  // cleared the registry must not fill it again.
  bool stopped_ = false;

  // The server task's state. Innermost lock: the server task takes only
  // this one, so Start may join a finished task while holding mu_.
  std::mutex listenMu_;  // guards the fields below
  std::condition_variable listenCv_;
  std::thread serverThread_;
  std::optional<uint16_t> boundPort_;
  bool listenDone_ = false;
  bool listenFailed_ = false;
  // The same for the HTTPS listener's task.
  std::thread tlsThread_;
  std::optional<uint16_t> tlsPort_;
  bool tlsDone_ = true;  // no HTTPS listener is starting

  // A leaf lock: nothing else is taken, and nothing logged, while it is held.
  std::mutex tasksMu_;  // guards lastTask_, tasks_
  std::condition_variable tasksCv_;
  uint64_t lastTask_ = 0;
  std::map<uint64_t, std::string> tasks_;  // running tasks by start order: their names
};

}  // namespace varnel
