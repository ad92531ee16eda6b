// One listener of the service, plain HTTP or HTTPS: its server and the
// thread that serves it, from the line that announces it to the stop that
// answers its last request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runlog.h"
#include "http/router.h"
#include "http/server.h"

namespace varnel {

class Listener {
 public:
  // Logs "<proto> listening on <shownAddr>" ("HTTP listening on :8069") on
  // the caller's thread, before binding, so the line is written in start-up
  // order and also when binding then fails; then binds `host`:`port` and
  // serves `router` on a thread of its own. When serving ends with an error
  // it logs "<proto> listen failed: %v" and serves nothing more. `log` must
  // outlive the listener.
  Listener(RunLog& log, std::string proto, std::string shownAddr, std::string host, uint16_t port,
           std::shared_ptr<const http::Router> router, http::ServerOptions options);
  // Stops.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port once listening; nullopt when listening failed, the
  // listener has stopped, or `timeout` passed first.
  std::optional<uint16_t> WaitListening(std::chrono::milliseconds timeout);
  // True once serving has ended with an error.
  bool Failed();

  // Stops accepting, closes idle connections, answers the requests in
  // progress (within the server's shutdownWait, then, logging
  // "requests still running at stop: listener=%s count=%d", for as long as
  // their handlers run) and joins the serving thread. Idempotent; from one
  // thread at a time.
  void Stop();

  // Ends Stop's wait for the requests in progress at most `bound` from now
  // (http::Server::Hurry). Safe from any thread, during Stop too.
  void Hurry(std::chrono::milliseconds bound) { server_->Hurry(bound); }

 private:
  void serve();

  RunLog& log_;
  const std::string proto_;
  const std::unique_ptr<http::Server> server_;

  std::mutex mu_;  // guards the fields below; nothing else is taken under it
  std::condition_variable changed_;
  std::optional<uint16_t> port_;
  bool done_ = false;  // listening, failed or stopped
  bool failed_ = false;

  std::thread thread_;  // last: started once everything above is built
};

// Stops every listener given (null ones are skipped) at once: none goes on
// accepting while another waits for its requests.
void StopListeners(const std::vector<Listener*>& listeners);

}  // namespace varnel
