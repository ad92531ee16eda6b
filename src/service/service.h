// The service: start-up and shutdown, the route table, the printer registry
// and the state every handler shares. All state lives in one Service object
// so tests can run several instances side by side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/config_file.h"
#include "service/history.h"
#include "printer/eprinter.h"
#include "service/runlog.h"

namespace varnel {

namespace http {
class Server;
class Router;
}  // namespace http

class Service;

// Builds the route table with every handler bound to the service. The
// service itself knows no handler: the table is handed in by its owner.
using RouterFactory = std::function<std::shared_ptr<http::Router>(Service&)>;

struct ServiceOptions {
  std::string listenHost = "0.0.0.0";
  uint16_t listenPort = 8069;  // 0 picks a free port (tests)
  RouterFactory routes;        // empty: no routes, every path is 404
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the configuration, registers the routes and starts serving.
  // Returns the empty text; problems are reported in the run log. A second
  // Start while running does nothing.
  std::string Start(const std::string& cfgPath, const std::string& lgPath);
  // Shuts the server down gracefully and clears the registry. Does nothing
  // when not running.
  void Stop();

  // Waits until the server is listening and gives its port, or nullopt when
  // listening failed, the service is stopped, or the time ran out.
  std::optional<uint16_t> WaitListening(std::chrono::milliseconds timeout);

  RunLog& Log() { return log_; }
  ConfigFile& Config() { return config_; }
  // The print history, opened by Start in the configuration file's folder.
  history::Store& History() { return history_; }

  // The printer of that name, or null; takes mu_ only for the look-up.
  std::shared_ptr<printer::EPrinter> LookupPrinter(std::string_view name);
  // The registry as it is now (null before Start and after Stop).
  std::shared_ptr<const printer::PrinterMap> Printers();
  // Replaces the whole registry (the reload after a save).
  void ReplacePrinters(std::shared_ptr<const printer::PrinterMap> printers);

  // Runs `task` on a background thread of its own (asynchronous prints,
  // Telegram sends, the reload). The destructor waits for these tasks, so
  // a task may use this service for as long as it runs.
  void Go(std::function<void()> task);

 private:
  void serve(std::shared_ptr<http::Server> server);
  bool listenFailed();

  ServiceOptions options_;
  RunLog log_;
  ConfigFile config_{log_};
  history::Store history_{log_};

  std::mutex mu_;  // guards printers_, server_, stopCount_
  std::shared_ptr<const printer::PrinterMap> printers_;
  std::shared_ptr<http::Server> server_;
  uint64_t stopCount_ = 0;

  // The server task's state. Innermost lock: the server task takes only
  // this one, so Start may join a finished task while holding mu_.
  std::mutex listenMu_;  // guards the fields below
  std::condition_variable listenCv_;
  std::thread serverThread_;
  std::optional<uint16_t> boundPort_;
  bool listenDone_ = false;
  bool listenFailed_ = false;

  std::mutex tasksMu_;  // guards tasks_
  std::condition_variable tasksCv_;
  int tasks_ = 0;       // background tasks still running
};

}  // namespace varnel
