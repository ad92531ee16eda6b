// TCP printer operations: connecting, raw output, the bounded write, the
// reconnection loop, and the entry points of the raster print job.
#include "printer/tcp_printer.h"

#include <utility>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/strings.h"
#include "printer/print_job.h"
#include "tgsend/send.h"

namespace varnel::printer {

Error safeWrite(net::Conn& conn, std::span<const uint8_t> data, net::TimePoint deadline, const Timings& timings) {
  const CancelToken& cancel = CurrentCancel();
  size_t totalSent = 0;
  while (totalSent < data.size()) {
    if (cancel.CutRequested()) return Error::New(ErrorKind::kCancelled, "write cut off by stop");
    net::TimePoint now = net::Clock::now();
    if (deadline != net::TimePoint{} && now > deadline) {
      return Error::New(ErrorKind::kTimeout, "page write timed out");
    }
    // Short steps let a stalled printer be waited for without ever giving
    // the kernel the same bytes twice.
    net::TimePoint writeDeadline = now + timings.writeStep;
    if (deadline != net::TimePoint{} && writeDeadline > deadline) writeDeadline = deadline;
    if (Error err = conn.SetWriteDeadline(writeDeadline); !err.ok()) return err;
    net::Conn::WriteResult res = conn.Write(data.subspan(totalSent));
    totalSent += res.written;
    if (!res.err.ok()) {
      if (res.err.Is(ErrorKind::kTimeout)) {
        // A cut of the job ends the pause; the loop then ends.
        (void)cancel.SleepUnlessCut(timings.writePause);
        continue;
      }
      // A cut shuts the connection down under the write: that is why it
      // failed.
      if (cancel.CutRequested()) return Error::New(ErrorKind::kCancelled, "write cut off by stop");
      return res.err;
    }
  }
  return conn.SetWriteDeadline(net::TimePoint{});
}

namespace {

// Waits until the printer has acknowledged every byte written to `conn`.
// A printer that stops taking data before the deadline fails the same way
// as a stalled write does.
Error waitAcknowledged(net::Conn& conn, net::TimePoint deadline) {
  Error err = conn.WaitSent(deadline);
  if (err.Is(ErrorKind::kTimeout)) return Error::New(ErrorKind::kTimeout, "page write timed out");
  return err;
}

}  // namespace

TCPPrinter::TCPPrinter(Fields fields, Timings timings, TelegramSender sender, JobHooks hooks)
    : fields_(std::move(fields)),
      timings_(timings),
      sender_(sender ? std::move(sender)
                     : TelegramSender([](const std::string& chatID, raster::RasterImagePtr img, TaskRunner* tasks) {
                         return tgsend::SendTelegramImage(chatID, std::move(img), tasks);
                       })),
      hooks_(std::move(hooks)) {}

std::shared_ptr<TCPPrinter> TCPPrinter::WithJobHooks(JobHooks hooks) const {
  return std::make_shared<TCPPrinter>(fields_, timings_, sender_, std::move(hooks));
}

std::shared_ptr<EPrinter> TCPPrinter::AdoptedBy(JobHooks hooks, const std::optional<Timings>& timings) const {
  if (hooks_.tasks == hooks.tasks) return nullptr;
  return std::make_shared<TCPPrinter>(fields_, timings.value_or(timings_), sender_, std::move(hooks));
}

std::string TCPPrinter::TelegramChats() const { return std::string(strings::TrimSpace(fields_.TelegramChatID)); }

std::string TCPPrinter::String() const {
  return fmt::format("TCPPrinter{{HostPort: {}, paperWidth: {}, marginBottom: {}}}", fields_.HostPort,
                     fields_.paperWidth, fields_.marginBottom);
}

Result<std::shared_ptr<net::Conn>> TCPPrinter::dial() const {
  if (fields_.HostPort.empty()) return Fail(net::ClosedError());
  return net::Dial(fields_.HostPort, timings_.connectTimeout);
}

Error TCPPrinter::Ping() const {
  Result<std::shared_ptr<net::Conn>> conn = dial();
  if (!conn) return conn.error();
  return (*conn)->Close();
}

Error TCPPrinter::OpenCashBox() const {
  Result<std::shared_ptr<net::Conn>> conn = dial();
  if (!conn) return conn.error();
  net::Conn::WriteResult res = (*conn)->Write(fields_.cashDrawerCommand);
  // The pulse counts as sent once the printer has taken it, not when it
  // sits in this side's send buffer.
  if (res.err.ok()) res.err = waitAcknowledged(**conn, net::Clock::now() + timings_.rawDeadline);
  (void)(*conn)->Close();  // the write's outcome is what the caller needs
  return res.err;
}

Error TCPPrinter::PrintRaw(std::span<const uint8_t> data) const {
  if (data.empty()) return Error::New(ErrorKind::kInvalid, "no data to print");
  Result<std::shared_ptr<net::Conn>> conn = dial();
  if (!conn) return conn.error();
  net::TimePoint deadline = net::Clock::now() + timings_.rawDeadline;
  Error err;
  {
    // A cut of the request or job this runs in ends a write or a wait for
    // the printer at once. Removed before the connection closes.
    const CancelToken& cancel = CurrentCancel();
    CancelToken::CutCallback interrupt = cancel.OnCut([c = conn->get()] { c->Interrupt(); });
    err = safeWrite(**conn, data, deadline, timings_);
    // A label program in this side's send buffer is not printed yet: a
    // printer that resets or stops before taking the rest fails the print.
    if (err.ok()) err = waitAcknowledged(**conn, deadline);
    if (!err.ok() && cancel.CutRequested()) err = Error::New(ErrorKind::kCancelled, "write cut off by stop");
  }
  (void)(*conn)->Close();  // the write's outcome is what the caller needs
  return Error::Wrap("failed to write data to printer", std::move(err));
}

Result<std::shared_ptr<net::Conn>> TCPPrinter::dialRecorded() const {
  Result<std::shared_ptr<net::Conn>> conn = dial();
  // A dial that a stop ended says nothing about the printer.
  if (!conn && conn.error().Is(ErrorKind::kCancelled)) return conn;
  if (StateBoard* board = hooks_.states) {
    if (conn) {
      board->Reached(hooks_.name, fields_.HostPort, fields_.statusQueries);
    } else {
      board->Unreachable(hooks_.name, fields_.HostPort);
    }
  }
  return conn;
}

Result<std::shared_ptr<net::Conn>> TCPPrinter::DialRasterImage() const { return dialRecorded(); }

std::optional<PrinterStatus> TCPPrinter::CheckStatus(net::Conn& conn) const {
  StateBoard* board = hooks_.states;
  if (!fields_.statusQueries || board == nullptr) return std::nullopt;
  if (!board->ShouldQuery(hooks_.name, fields_.HostPort)) return std::nullopt;
  Result<PrinterStatus> status = QueryStatus(conn, board->timings().answerLimit);
  if (status) {
    board->Answered(hooks_.name, fields_.HostPort, *status);
    return *status;
  }
  // A connection that failed tells nothing about the printer's answers;
  // the write that follows will fail the same way.
  if (status.error().Is(ErrorKind::kTimeout) || status.error().Is(ErrorKind::kInvalid)) {
    board->NoAnswer(hooks_.name, fields_.HostPort);
  }
  return std::nullopt;
}

Error TCPPrinter::PrintRasterImageWithConn(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img) const {
  return PrintRasterImageWithConnObserved(std::move(conn), std::move(img), JobObserver{});
}

Error TCPPrinter::PrintRasterImageWithConnObserved(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img,
                                                   const JobObserver& observer) const {
  // A size out of range would make a page's buffers unbounded.
  if (!fields_.invalidSetting.ok()) return fields_.invalidSetting;
  return PrintJob(*this, observer).Run(std::move(conn), img);  // lost pages are not reported
}

Error TCPPrinter::PrintRasterImage(raster::RasterImagePtr img) const {
  return PrintRasterImageObserved(std::move(img), JobObserver{});
}

Error TCPPrinter::PrintRasterImageObserved(raster::RasterImagePtr img, const JobObserver& observer) const {
  Result<std::shared_ptr<net::Conn>> conn = dialRecorded();
  if (!conn) return conn.error();
  if (std::optional<PrinterStatus> status = CheckStatus(**conn)) {
    if (Error refused = NotReadyError(status->state); !refused.ok()) {
      (void)(*conn)->Close();  // nothing was written; the refusal is what counts
      return refused;
    }
  }
  Error err = PrintRasterImageWithConnObserved(*conn, std::move(img), observer);
  (void)(*conn)->Close();  // the job reports nothing about its connection
  return err;
}

Result<std::shared_ptr<net::Conn>> TCPPrinter::redialWithin(std::chrono::milliseconds maxWait) const {
  net::TimePoint end = net::Clock::now() + maxWait;
  const CancelToken& cancel = CurrentCancel();
  for (;;) {
    Result<std::shared_ptr<net::Conn>> conn = dialRecorded();
    if (conn) return conn;
    const Error& lastErr = conn.error();
    bool retryable = lastErr.Is(ErrorKind::kClosed) || lastErr.Is(ErrorKind::kEOF) ||
                     lastErr.Is(ErrorKind::kNetwork) || lastErr.Is(ErrorKind::kTimeout);
    if (!retryable) return conn;
    if (net::Clock::now() > end) return conn;
    if (!cancel.SleepUnlessStopped(timings_.redialPause)) return conn;
  }
}

}  // namespace varnel::printer
