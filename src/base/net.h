// TCP client sockets: connect with a time-out, writes with a deadline.
//
// Errors read like "dial tcp 127.0.0.1:9100: connect: connection refused",
// "dial tcp 10.0.0.9:9100: i/o timeout" and
// "write tcp 127.0.0.1:40312->127.0.0.1:9100: broken pipe". Every failure
// of a network operation matches ErrorKind::kNetwork; a passed deadline also
// matches kTimeout, use of a closed connection kClosed (its text is
// "use of closed network connection").
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel::net {

using Clock = std::chrono::steady_clock;
// A point in time on Clock; the zero value TimePoint{} means "no deadline".
using TimePoint = Clock::time_point;

// The error for use of a closed network connection (kClosed and kNetwork).
Error ClosedError();

// A connected TCP stream. Writes are blocking with an optional deadline;
// reads are short waits for a printer's status answers. Not safe for
// concurrent use by several threads,
// except that the object may be shared (shared_ptr) and closed by its owner.
class Conn {
 public:
  ~Conn();  // closes the socket if Close was not called
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct WriteResult {
    size_t written = 0;  // bytes accepted by the kernel before any error
    Error err;
  };
  // Writes all of `data` unless an error occurs or the write deadline
  // passes (then err matches kTimeout and `written` tells how far it got).
  WriteResult Write(std::span<const uint8_t> data);

  // Waits until the peer's TCP stack has acknowledged every byte written so
  // far, or `deadline` passes (TimePoint{}: no limit). A write that returned
  // may still sit in this side's send buffer; a peer that resets or vanishes
  // before taking it makes this fail, so the caller knows the bytes are lost.
  // Errors: the reset ("write tcp ...: connection reset by peer", kNetwork),
  // "i/o timeout" (kTimeout), or the closed-connection error.
  Error WaitSent(TimePoint deadline);

  // Reads what has arrived into `buf`, waiting until `deadline` for at
  // least one byte (TimePoint{}: no limit). Gives the number of bytes read
  // (at least one for a non-empty `buf`). Errors: "i/o timeout" (kTimeout)
  // when nothing came in time, kEOF when the peer closed its side, the
  // reset (kNetwork), or the closed-connection error.
  Result<size_t> Read(std::span<uint8_t> buf, TimePoint deadline);

  // Throws away whatever has arrived and was not read, without waiting:
  // a late answer to an earlier question. Gives the number of bytes dropped.
  Result<size_t> Discard();

  // Sets the deadline of later writes; TimePoint{} clears it. Fails with the
  // closed-connection error after Close.
  Error SetWriteDeadline(TimePoint deadline);

  // Closes the socket. Idempotent: later calls do nothing and succeed.
  Error Close();
  // Ends a Write or WaitSent running on another thread, and every later
  // one, with the closed-connection error: the socket is shut down, so the
  // peer sees the connection end. Must not race with Close (the descriptor
  // could by then belong to another socket).
  void Interrupt();
  bool closed() const { return fd_ < 0; }

  // "127.0.0.1:40312", "[::1]:9100".
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend Result<std::shared_ptr<Conn>> Dial(std::string_view, std::chrono::nanoseconds);
  Conn(int fd, std::string local, std::string remote);
  Error opError(std::string_view op, Error cause) const;

  int fd_;  // non-blocking socket, -1 once closed
  std::atomic<bool> interrupted_{false};
  std::string local_;
  std::string remote_;
  TimePoint writeDeadline_{};
};

// Connects to `address` ("host:port", an IPv6 host in brackets) within
// `timeout` (zero: no limit). Host names are resolved within the same time
// limit, then each resolved address is tried in turn until it passes; a
// numeric host is never looked up. A look-up that outlasts its dial ends on
// a thread of its own (one at a time per host and port, shared by the dials
// that wait for it), joined by a later dial or when the process ends. A stop
// of the job the caller runs in (CurrentCancel, base/cancel.h) ends the
// look-up's or the connect's wait at once with a kCancelled error.
Result<std::shared_ptr<Conn>> Dial(std::string_view address, std::chrono::nanoseconds timeout);

}  // namespace varnel::net
