// The HTTP/1.1 server: asynchronous I/O on a few threads, handlers started
// on the I/O thread and moved by themselves to a bounded worker pool before
// they block, keep-alive, chunked bodies, "Expect: 100-continue", HEAD
// without a body, time limits for stalled, slow and idle clients, a cap on
// the connections of one client address, and a graceful shutdown with a
// bound. Requests it cannot serve are refused and their
// connection closed: a header field too long (431), a target too long
// (414), a body whose end cannot be found (400); a trailer field too long
// fails the body read and turns the handler's reply into the 431.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/settings.h"
#include "http/router.h"

namespace varnel::http {

// A request body above this size is not read: ReadBody fails with an error
// that says the body is too large.
constexpr uint64_t kMaxBodyBytes = 64 * 1024 * 1024;
// A connection whose request header or body makes no progress for this
// long is closed (a reply that the client does not take in, too). It is
// also the one deadline of a request head as a whole: a new connection must
// have sent its TLS handshake and request head within it, a kept-alive one
// its head within it of the head's first byte.
constexpr auto kStallTimeout = std::chrono::seconds(60);
// A request body may take this long, and then as long again as it takes to
// arrive at kMinBodyRate: a slow till gets through, a trickle does not hold
// a connection for ever.
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr uint64_t kMinBodyRate = 1024;  // bytes per second
// Connections one client address may hold at once; past it a new one is
// closed at once. The service takes it from its settings table.
constexpr int kMaxClientConns = static_cast<int>(settings::kMaxClientConns.fallback);
// A keep-alive connection that sends no new request for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// How long Shutdown waits for handlers in progress and replies being sent.
constexpr auto kShutdownWait = std::chrono::seconds(3);
// Handler threads. A blocked print or test print holds a worker for
// minutes, so the bound sits far above what a shop's tills and printers
// keep busy at once; past it handlers wait in a queue (and the server logs
// it) instead of each taking a thread.
constexpr int kMaxWorkers = 64;

// A certificate chain (PEM: the server's own certificate, then any chain
// certificates) and its private key (PEM, unencrypted).
struct ServerCertificate {
  std::string certPEM;
  std::string keyPEM;
};

struct ServerOptions {
  std::chrono::milliseconds stallTimeout = kStallTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds shutdownWait = kShutdownWait;
  std::chrono::milliseconds bodyGrace = kBodyGrace;
  uint64_t minBodyRate = kMinBodyRate;  // 0: no rate, only stallTimeout
  int maxClientConns = kMaxClientConns;  // 0: no cap
  int maxWorkers = kMaxWorkers;
  uint64_t maxBodyBytes = kMaxBodyBytes;
  // I/O threads; 0: one per core, at most four.
  int ioThreads = 0;
  // Handlers run on the workers under this token (CurrentCancel), so that
  // their owner can cut off the printer writes they wait for.
  CancelToken handlerCancel{};
  // Receive the server's own log lines (a handler that threw; all workers
  // busy; accepting paused for want of file descriptors; a client over its
  // connection cap). Called from any thread; may be empty.
  std::function<void(std::string_view)> logError{};
  std::function<void(std::string_view)> logWarn{};
  // When set, every connection speaks TLS (1.2 or later) with this
  // certificate. The handshake runs asynchronously on the I/O threads
  // within the request head's deadline (stallTimeout); a failed one only
  // closes its connection. An unusable certificate or key makes
  // ListenAndServe fail.
  std::optional<ServerCertificate> tls{};
  // Hears of every reply as it is handed to the connection, on an I/O
  // thread, so it must not block: the pattern of the route that served the
  // request (empty when none did: a 404, a redirect to the canonical path, a
  // malformed path, a request refused before routing), the status sent, and
  // the time since the request's head was read. May be empty.
  std::function<void(std::string_view route, int status, std::chrono::nanoseconds elapsed)> onReply{};
};

class Server {
 public:
  // `host` is an IP address ("0.0.0.0", "127.0.0.1"); port 0 picks one.
  Server(std::string host, uint16_t port, std::shared_ptr<const Router> router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Called once the socket is bound and listening, with the bound port.
  void OnListening(std::function<void(uint16_t)> callback);

  // Binds and serves until Shutdown. Returns success after a shutdown, or
  // the error that ended serving ("listen tcp 0.0.0.0:8069: bind: address
  // already in use"; "listen tcp 0.0.0.0:8069: start I/O thread: resource
  // temporarily unavailable" at the thread limit).
  varnel::Error ListenAndServe();

  // Stops accepting; closes at once every connection that is waiting for a
  // request or sending one (idle, stalled or slow clients, bodies being
  // read); waits up to `shutdownWait` for handlers in progress and their
  // replies; then closes the rest. Handlers still running after that finish
  // on their worker without a reply. Safe to call from any thread, before,
  // during or after ListenAndServe.
  void Shutdown();

  // Cuts the wait of a Shutdown in progress (or still to come) for handlers
  // to at most `bound` from now: the handlers' owner has cut them off and
  // their failure replies are on their way. Safe from any thread.
  void Hurry(std::chrono::milliseconds bound);

  // "host:port" as given.
  std::string Addr() const;

  // Connections not yet closed. After Shutdown: those whose handler is
  // still running on a worker.
  int LiveConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnel::http
