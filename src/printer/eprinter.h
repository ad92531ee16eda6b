// The printer interfaces the service programs against, and loading the
// configuration file (config.h) into a registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "printer/config.h"
#include "printer/printer_state.h"

namespace varnel::raster {
class RasterImage;
using RasterImagePtr = std::shared_ptr<RasterImage>;
}  // namespace varnel::raster

namespace varnel::net {
class Conn;
}  // namespace varnel::net

namespace varnel::printer {

// Learns how a raster print job goes. Every callback is optional. onPages
// and onPage are called on the job's task; onTelegram on the Telegram copy's
// own thread, possibly after the job has ended, so what the callbacks hold
// must stay valid on their own (a shared_ptr they capture).
struct JobObserver {
  std::function<void(size_t pages)> onPages{};                  // the page list is made
  std::function<void(size_t page, const Error& err)> onPage{};  // 0-based; success: printed
  std::function<void(const Error& err)> onTelegram{};           // the Telegram copy ended
  // A job taken up again after the service stopped under it: its first
  // `skipPages` pages were dealt with by the earlier run and are neither
  // printed nor reported, and with `skipCopy` its Telegram copy is not
  // sent again.
  size_t skipPages = 0;
  bool skipCopy = false;
  // A receipt moved here from the printer it was meant for: the line
  // naming that printer (GetMovedBannerCmds) is written above its first
  // page, and its Telegram copy goes to `copyChats`, that printer's chats,
  // instead of this printer's. Empty: a receipt on its own printer.
  std::string movedFrom{};
  std::string copyChats{};
  // Asked, on the job's task, when the printer could not be reached again
  // within its redial window before page `page` (0-based); `err` is the
  // last dial's. True ends the job there, with that error wrapped: the
  // page and those after it are neither printed nor reported, for the
  // whole receipt to go elsewhere. Empty or false: the page is lost and
  // the job goes on.
  std::function<bool(size_t page, const Error& err)> onAway{};
};

// The time limits of connecting, writing and retrying. The defaults are the
// production values; tests pass shorter ones.
struct Timings {
  std::chrono::milliseconds connectTimeout{1000};  // every connection attempt
  std::chrono::milliseconds writeStep{5000};       // one safeWrite step
  std::chrono::milliseconds writePause{200};       // after a timed-out step
  std::chrono::milliseconds rawDeadline{300'000};  // whole PrintRaw write, acknowledged
  std::chrono::milliseconds redialPause{2000};     // between redial attempts
  std::chrono::milliseconds pageDeadline{300'000}; // one attempt at one page
  std::chrono::milliseconds redialWindow{300'000}; // reconnecting before a page
  std::chrono::milliseconds retryPause{2000};      // before a page's retry
};

// Where a printer's background work goes. The service sets them for every
// printer of its registry (EPrinter::AdoptedBy).
struct JobHooks {
  // Runs the Telegram copy of every receipt and the copy's per-chat sends.
  // Must outlive the printer's jobs and the tasks they start (the service
  // waits for its tasks before it is destroyed). Null: the job runs the
  // copy on threads of its own and waits for them before it returns.
  TaskRunner* tasks = nullptr;
  // The printer's name in the registry, for task names.
  std::string name{};
  // Called from the copy's task with the error of a copy that failed.
  // Empty: the failure is dropped.
  std::function<void(const Error&)> copyFailed{};
  // Where the printer's state goes (under `name`), and what decides
  // whether it is asked for its status. Must outlive the printer's jobs.
  // Null: the printer is never asked and nothing is recorded.
  StateBoard* states = nullptr;
};

// A printer held in the registry: everything the service and the routes
// use of a printer. Implementations are immutable after construction, so
// one printer may serve any number of requests at once.
//
// A receipt printer dials ahead: the till is answered once its connection
// is open, and the raster is printed on that connection afterwards
// (DialRasterImage, CheckStatus, PrintRasterImageWithConn). The defaults
// serve a printer that cannot: it is never dialled ahead, is not asked for
// its status and prints a raster while the caller waits.
class EPrinter {
 public:
  virtual ~EPrinter() = default;
  virtual std::string Address() const = 0;
  virtual Error OpenCashBox() const = 0;
  virtual Error Ping() const = 0;
  virtual Error PrintRasterImage(raster::RasterImagePtr img) const = 0;
  virtual Error PrintRaw(std::span<const uint8_t> data) const = 0;
  // PrintRasterImage that reports to `observer`. A printer that cannot tell
  // pages apart prints as PrintRasterImage does and reports nothing.
  virtual Error PrintRasterImageObserved(raster::RasterImagePtr img, const JobObserver& observer) const {
    (void)observer;
    return PrintRasterImage(std::move(img));
  }

  // The Telegram chat ids (comma-separated, trimmed at both ends) every
  // printed receipt is copied to; empty: none (the default).
  virtual std::string TelegramChats() const { return {}; }

  // The name of the printer in the registry that takes this printer's
  // receipts when it cannot (service/jobs.h); empty: none (the default).
  // Only this one step is followed: a backup's own backup is not.
  virtual std::string Backup() const { return {}; }

  // Whether DialRasterImage opens a connection for a later print. False
  // (the default): DialRasterImage fails and a raster is printed while the
  // caller waits.
  virtual bool DialsAhead() const { return false; }
  // Opens a connection for a later print; the caller owns it.
  virtual Result<std::shared_ptr<net::Conn>> DialRasterImage() const {
    return Fail(Error::New(ErrorKind::kInvalid, "printer cannot dial ahead"));
  }
  // Prints the image's pages on `conn`; the caller keeps ownership of it.
  // The default prints as PrintRasterImage does, on a connection of its own.
  virtual Error PrintRasterImageWithConn(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img) const {
    (void)conn;
    return PrintRasterImage(std::move(img));
  }
  // PrintRasterImageWithConn that reports to `observer`; the default reports
  // nothing.
  virtual Error PrintRasterImageWithConnObserved(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img,
                                                 const JobObserver& observer) const {
    (void)observer;
    return PrintRasterImageWithConn(std::move(conn), std::move(img));
  }
  // Asks the printer on `conn`, a connection DialRasterImage made, for its
  // real-time status; none when it does not answer or is not asked. The
  // default asks nothing.
  virtual std::optional<PrinterStatus> CheckStatus(net::Conn& conn) const {
    (void)conn;
    return std::nullopt;
  }

  // Finds out whether the printer can be reached and, when it may be asked,
  // its status: on a connection of its own (DialRasterImage, closed again
  // at once) when it dials ahead, else by Ping. Fails with the error of an
  // unreachable printer; none when it was reached but told nothing. Blocks.
  Result<std::optional<PrinterStatus>> ProbeStatus() const;

  // The same printer taken over by the runner of `hooks`: its background
  // work and state reports go where `hooks` says and, when given, `timings`
  // are its time limits. Null when there is nothing to take over: the
  // printer runs no background work (the default), or its work goes to
  // hooks.tasks already.
  virtual std::shared_ptr<EPrinter> AdoptedBy(JobHooks hooks, const std::optional<Timings>& timings) const {
    (void)hooks;
    (void)timings;
    return nullptr;
  }
};

// The printer registry: printer name (exact) to printer.
using PrinterMap = std::map<std::string, std::shared_ptr<EPrinter>, std::less<>>;

// Reads and decodes a configuration file into a registry. Prints on
// standard output (not the run log) "Error opening config file: %v",
// "Error decoding config file: %v" or "No printers configured" as the case
// may be; an empty configuration gives the error
// "no printers configured or all failed to open". Errors are returned
// unchanged, so their kind tells whether the content was unusable.
Result<PrinterMap> LoadPrinters(const std::string& filename);

// The same from content already read; a read error in `content` gives the
// "Error opening config file" line and is returned unchanged.
Result<PrinterMap> LoadPrintersFrom(const Result<std::string>& content);

}  // namespace varnel::printer
