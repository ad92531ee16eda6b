// A fake network printer for tests: a real TCP listener on a loopback
// address that records the bytes of every connection it accepts.
//
// Modes cover what printers in the field do: take everything, refuse
// connections (port closed), accept and stop reading (paper out), drop the
// connection after some bytes or on the n-th connection, come up late, and
// never answer a connection attempt (so that connecting times out).
//
// Like an ESC/POS printer, it answers the real-time status requests
// (DLE EOT 1 to 4) that arrive between commands, as the state it is set to
// (FakeStatus) says, and keeps them out of the recorded bytes; raster data
// (GS v 0) is passed over whole, so its bytes are never taken for a
// request. A silent printer (answersStatus false) answers nothing and
// records every byte as it came.
//
// All accessors are thread-safe; every wait has a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnel::testsupport {

enum class FakeMode {
  kAccept,     // accept and read everything
  kRefuse,     // the port is bound but not listening: connections are refused
  kStall,      // accept and read nothing until Resume()
  kBlackhole,  // listening with a full backlog: connection attempts time out
};

// What the printer reports to DLE EOT.
enum class FakeStatus {
  kReady,
  kPaperNearEnd,  // roll paper near-end sensor
  kPaperEnd,      // out of paper: also off line, printing stopped, near end
  kCoverOpen,     // cover open: also off line
  kOffline,       // off line for no reported cause
  kError,         // an automatically recoverable error: also off line
};

// The one-byte answer to DLE EOT n (n from 1 to 4) in that state.
uint8_t FakeStatusAnswer(FakeStatus status, int n);

struct FakePrinterOptions {
  // Loopback address to bind; port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  FakeMode mode = FakeMode::kAccept;
  // Dropping: when dropAfterBytes > 0 or dropConnection > 0, the affected
  // connections are closed (with a reset) once they have delivered
  // dropAfterBytes bytes (0: right after accepting). dropConnection is the
  // 1-based number of the one connection affected; 0 means every connection.
  size_t dropAfterBytes = 0;
  int dropConnection = 0;
  // How long a dropping connection stops reading before the reset (0: reset
  // at once). Bytes the writer sends meanwhile sit in socket buffers and are
  // thrown away by the reset: a printer that takes a page and then dies.
  std::chrono::milliseconds holdBeforeReset{0};
  // Refuse connections for this long after Start, then listen (0: at once).
  std::chrono::milliseconds upAfter{0};
  // SO_RCVBUF of accepted connections (0: system default). Small values make
  // a stalled printer push back on the writer sooner.
  int receiveBuffer = 0;
  // A crawling printer: each connection gets one byte read per interval
  // (0: everything as it comes).
  std::chrono::milliseconds readInterval{0};
  // False: count the bytes but keep none (benchmarks moving gigabytes).
  bool keepBytes = true;
  // The state answered to status requests at first (SetStatus changes it).
  FakeStatus status = FakeStatus::kReady;
  // False: a printer that does not know the status requests.
  bool answersStatus = true;
  // The paper runs out (kPaperEnd) once this many bytes have been
  // received, counted over all connections (0: never).
  size_t paperEndAfterBytes = 0;
};

class FakePrinter {
 public:
  static Result<std::unique_ptr<FakePrinter>> Start(FakePrinterOptions options = {});
  ~FakePrinter();  // stops the listener thread and closes every socket
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  // "127.0.0.1:40312": the bound address, usable as a printer address.
  std::string Address() const { return address_; }
  uint16_t Port() const { return port_; }

  // Starts listening now (a printer that comes up); no-op when listening.
  void ComeUp();
  // A stalled or crawling printer reads everything as it comes from now on.
  void Resume();
  // Answers later status requests as `status`.
  void SetStatus(FakeStatus status);
  // Holds the answer to the next status request for `delay`, and with it
  // every answer after it on that connection: they go out together once
  // the delay has passed, as from a printer busy with what came before.
  void DelayNextAnswer(std::chrono::milliseconds delay);
  // Status requests answered so far, over all connections.
  size_t StatusRequests() const;

  size_t ConnectionCount() const;
  // The bytes received on each connection, in accept order.
  std::vector<std::string> Connections() const;
  // All received bytes, connections concatenated in accept order.
  std::string AllBytes() const;
  // Bytes received on all connections so far, kept or not.
  size_t TotalBytes() const;
  // True once the client closed connection `index` (0-based) or it was dropped.
  bool Finished(size_t index) const;

  // Each returns false when the time runs out first.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForTotalBytes(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForFinished(size_t index, std::chrono::milliseconds timeout) const;
  bool WaitForStatusRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    int fd = -1;
    std::string bytes{};
    size_t count = 0;  // bytes received, also when they are not kept; status requests excluded
    bool finished = false;  // peer closed, read failed, or dropped by us
    // Set while a dropping connection waits for its reset (holdBeforeReset).
    std::optional<std::chrono::steady_clock::time_point> resetAt{};
    // A crawling printer reads its next byte then (readInterval).
    std::chrono::steady_clock::time_point nextRead{};
    // Where the command parser stands: raster bytes still to pass over, and
    // the start of a command cut off at the end of a read.
    size_t rasterLeft = 0;
    std::string head{};
    // Status answers held back until heldUntil (DelayNextAnswer).
    std::string held{};
    std::optional<std::chrono::steady_clock::time_point> heldUntil{};
  };

  explicit FakePrinter(FakePrinterOptions options) : options_(std::move(options)) {}
  Error open();
  void run();
  void wake();
  bool listenNow();  // caller holds mu_
  size_t totalBytes() const;  // caller holds mu_
  // Takes bytes read from `c` in: records them and answers the status
  // requests among them. Caller holds mu_.
  void take(Connection& c, const char* data, size_t n);
  void record(Connection& c, const char* data, size_t n);  // caller holds mu_

  const FakePrinterOptions options_;
  std::string address_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::vector<int> fillers_;  // our own connections that fill the backlog (kBlackhole)
  std::chrono::steady_clock::time_point startedAt_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  bool listening_ = false;
  bool stalled_ = false;
  bool crawling_ = false;  // readInterval applies
  bool stopping_ = false;
  FakeStatus status_ = FakeStatus::kReady;
  size_t statusRequests_ = 0;
  std::chrono::milliseconds delayNext_{0};  // DelayNextAnswer, not yet applied
  std::vector<Connection> conns_;
};

}  // namespace varnel::testsupport
