// TCPPrinter: a receipt or label printer reached over raw TCP (normally port
// 9100). Every operation opens its own connection, so one printer serves any
// number of requests at once. Nothing is read back from the printer but the
// answers to real-time status requests on a receipt job's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "base/tasks.h"
#include "printer/eprinter.h"
#include "printer/printer_state.h"

namespace varnel::printer {

// Sends a copy of a printed image to Telegram chats (comma-separated ids),
// each chat's send a task of `tasks` (never null when the job calls it).
using TelegramSender =
    std::function<Error(const std::string& chatID, raster::RasterImagePtr img, TaskRunner* tasks)>;

// Writes all of `data` to `conn` in steps of at most `writeStep` each (never
// past `deadline`; TimePoint{} means no overall deadline). A step that times
// out while the printer takes no data is followed by a `writePause` (ended
// early by a cut of the current job, CurrentCancel) and the rest is written
// again from where it stopped, so no byte is sent twice.
// Fails with "page write timed out" (kTimeout) once the deadline has passed,
// with "write cut off by stop" (kCancelled) once the current job is cut,
// and at once with any other write error. Clears the write deadline at the end.
Error safeWrite(net::Conn& conn, std::span<const uint8_t> data, net::TimePoint deadline,
                const Timings& timings = {});

class TCPPrinter final : public EPrinter {
 public:
  // Fields as NewPrinter computes them (ConfigPrinter::NewPrinter).
  struct Fields {
    int64_t paperWidth = kDefaultPaperWidth;
    int64_t marginBottom = kDefaultMarginBottom;
    std::vector<uint8_t> headerCommand;
    std::vector<uint8_t> cutCommand;
    std::vector<uint8_t> cashDrawerCommand;
    bool printDateTime = false;
    std::string TelegramChatID;
    std::string HostPort;
    // False: the printer is never sent a status query (DLE EOT); it prints
    // as a printer that does not answer them does.
    bool statusQueries = true;
    // The name of the printer its receipts go to when it cannot take them;
    // empty for none.
    std::string backup;
    // A setting out of range (CheckBounds): raster prints fail with it.
    Error invalidSetting;
  };
  // `sender` empty: tgsend::SendTelegramImage.
  explicit TCPPrinter(Fields fields, Timings timings = {}, TelegramSender sender = {}, JobHooks hooks = {});

  // The same printer (fields, timings, sender) with its background work
  // going to `hooks`.
  std::shared_ptr<TCPPrinter> WithJobHooks(JobHooks hooks) const;
  // WithJobHooks, with `timings` instead when given; null when its work
  // goes to hooks.tasks already.
  std::shared_ptr<EPrinter> AdoptedBy(JobHooks hooks, const std::optional<Timings>& timings) const override;

  // The address exactly as configured.
  std::string Address() const override { return fields_.HostPort; }
  // Connects and disconnects, writing nothing.
  Error Ping() const override;
  // Sends the drawer bytes in one write on a connection of its own and
  // waits, within the raw deadline, until the printer has acknowledged them
  // (a printer without drawer bytes connects, writes nothing and succeeds).
  Error OpenCashBox() const override;
  // Sends `data` unchanged and succeeds once the printer has acknowledged
  // every byte, all within the raw deadline; a reset before that fails with
  // the reset, a printer that stops taking data with "page write timed
  // out". "no data to print" for empty data, without connecting. A cut of
  // the current job or request (CurrentCancel) ends it at once with "write
  // cut off by stop".
  Error PrintRaw(std::span<const uint8_t> data) const override;

  // The configured chat ids, trimmed.
  std::string TelegramChats() const override;
  std::string Backup() const override { return fields_.backup; }

  bool DialsAhead() const override { return true; }
  // Opens a connection for a later PrintRasterImageWithConn; caller owns it.
  // The board learns whether the printer could be reached.
  Result<std::shared_ptr<net::Conn>> DialRasterImage() const override;
  // Asks for the real-time status on `conn` when the board says the
  // printer is worth asking (a printer that has never answered is left
  // alone for a while), within the board's answer limit, and tells the
  // board. None without a board, with status queries off, when not asked,
  // or without an answer.
  std::optional<PrinterStatus> CheckStatus(net::Conn& conn) const override;
  // Runs the print job on `conn` (PrintJob, print_job.h). Succeeds unless
  // the printer has an invalid setting (then nothing is sent) or the job
  // was stopped (kCancelled, see PrintJob::Run): pages that cannot be
  // printed after two attempts are skipped. Never logs.
  // The caller keeps ownership of `conn`; it is closed here only when an
  // attempt on it fails. A Telegram copy, when chat ids are configured, is
  // a task of the hooks' runner that owns its snapshot of the image.
  Error PrintRasterImageWithConn(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img) const override;
  // Dials, runs the job and closes the connection; fails only when the
  // first connection cannot be made, or when the printer then reports paper
  // end or an open cover (NotReadyError; nothing is written).
  Error PrintRasterImage(raster::RasterImagePtr img) const override;
  // The same two, telling `observer` the page count, each page's outcome
  // (printed, or lost with the last attempt's error) and the Telegram
  // copy's outcome.
  Error PrintRasterImageWithConnObserved(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img,
                                         const JobObserver& observer) const override;
  Error PrintRasterImageObserved(raster::RasterImagePtr img, const JobObserver& observer) const override;

  // "TCPPrinter{HostPort: %s, paperWidth: %d, marginBottom: %d}".
  std::string String() const;

  // The computed fields (read-only).
  const Fields& fields() const { return fields_; }
  const Timings& timings() const { return timings_; }
  const JobHooks& hooks() const { return hooks_; }

 private:
  friend class PrintJob;
  friend struct TCPPrinterForTest;

  // Opens a connection with the connect time-out; the closed-connection
  // error at once for an empty address.
  Result<std::shared_ptr<net::Conn>> dial() const;
  // dial, telling the board whether the printer was reached.
  Result<std::shared_ptr<net::Conn>> dialRecorded() const;
  // Dials until it succeeds or `maxWait` has passed, pausing `redialPause`
  // between attempts. Connection failures, closed connections and end of
  // input are retried; any other error is returned at once. The board
  // learns of every attempt but one a stop ended. A stop of the current job
  // (CurrentCancel) ends it at once, in a pause or in a dial, with the last
  // dial's error.
  Result<std::shared_ptr<net::Conn>> redialWithin(std::chrono::milliseconds maxWait) const;

  const Fields fields_;
  const Timings timings_;
  const TelegramSender sender_;
  const JobHooks hooks_;
};

}  // namespace varnel::printer
