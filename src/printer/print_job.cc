// The raster print job of TCPPrinter.
#include "printer/print_job.h"

#include <optional>
#include <string>
#include <utility>

#include "printer/escpos.h"
#include "printer/tcp_printer.h"
#include "raster/raster_cutline.h"
#include "raster/raster_pattern.h"

namespace varnel::printer {
namespace {

// Rows per GS v 0 band: printers buffer a band whole before printing it.
constexpr int64_t kMaxBandRows = 1024;

void closeConn(std::shared_ptr<net::Conn>& conn) {
  if (conn) (void)conn->Close();  // closing is idempotent and cannot fail in a way that matters here
  conn.reset();
}

}  // namespace

Error PrintJob::Run(std::shared_ptr<net::Conn> initialConn, const raster::RasterImagePtr& img) const {
  if (!img) return Error();
  const TCPPrinter::Fields& fields = printer_.fields_;
  const Timings& timings = printer_.timings_;
  const CancelToken& cancel = CurrentCancel();

  // Declared first, so that it waits for a copy it runs only once the pages
  // are done.
  ThreadGroup ownTasks;
  TaskRunner& tasks = printer_.hooks_.tasks != nullptr ? *printer_.hooks_.tasks : ownTasks;
  if (!cancel.StopRequested() && !observer_.skipCopy) sendCopy(*img, tasks);

  std::vector<raster::RasterImagePtr> pages;
  if (!fields.cashDrawerCommand.empty()) {
    pages.push_back(raster::RemoveRepeatedPatterns(img));
  } else {
    pages = raster::CutPages(img);
  }

  if (observer_.onPages) observer_.onPages(pages.size());
  StateBoard* board = printer_.hooks_.states;
  StateBoard::JobGuard guard(board, printer_.hooks_.name);
  auto report = [&](size_t index, const Error& err) {
    if (!err.ok() && board != nullptr) board->PageLost(printer_.hooks_.name, index, err);
    if (observer_.onPage) observer_.onPage(index, err);
  };
  // Page `index` and those after it are not printed.
  auto cutOff = [&](size_t index) {
    cancel.NoteCutOff(static_cast<int>(pages.size() - index));
    return Error::New(ErrorKind::kCancelled, "print cut off by stop");
  };
  // The printer stayed away past its redial window before page `index`:
  // whether the job ends here for the receipt to go elsewhere.
  auto awayEnds = [&](size_t index, const Error& err) {
    return observer_.onAway && observer_.onAway(index, err);
  };
  auto awayError = [](const Error& err) { return Error::Wrap("printer away past its redial window", err); };
  // Once the printer reports paper end or an open cover after a page, the
  // pages left are not written: they would only pile up in its buffer.
  Error stopped;
  // Asking after every page stops on a connection once the printer leaves
  // a question on it unanswered: it is busy printing what came before.
  std::shared_ptr<net::Conn> unanswered;
  auto afterPage = [&](const std::shared_ptr<net::Conn>& c) -> Error {
    if (board == nullptr || c == unanswered) return Error();
    if (std::optional<PrinterStatus> status = printer_.CheckStatus(*c)) return NotReadyError(status->state);
    unanswered = c;
    return Error();
  };

  Error result;
  std::shared_ptr<net::Conn> conn = initialConn;
  for (size_t i = observer_.skipPages; i < pages.size(); ++i) {
    if (!stopped.ok()) {
      report(i, stopped);
      continue;
    }
    if (cancel.StopRequested()) {
      result = cutOff(i);
      break;
    }
    raster::RasterImagePtr& page = pages[i];
    std::optional<PreparedPage> prepared;
    if (page) prepared = preparePage(*page);
    if (prepared && i == 0 && !observer_.movedFrom.empty()) prepared->banner = GetMovedBannerCmds(observer_.movedFrom);
    page.reset();  // only the bytes are written from here on
    const PreparedPage* bytes = prepared ? &*prepared : nullptr;

    if (!conn) {
      Result<std::shared_ptr<net::Conn>> redial = printer_.redialWithin(timings.redialWindow);
      if (!redial && cancel.StopRequested()) {
        result = cutOff(i);
        break;
      }
      if (!redial && awayEnds(i, redial.error())) {
        result = awayError(redial.error());
        break;
      }
      if (!redial) {
        report(i, redial.error());  // the page is skipped
        continue;
      }
      conn = *std::move(redial);
    }
    if (attemptPage(cancel, conn.get(), bytes).ok()) {
      // A page the printer could not print is not counted printed.
      stopped = afterPage(conn);
      report(i, stopped);
      continue;
    }

    closeConn(conn);
    // A stopped job begins no second attempt.
    if (cancel.StopRequested() || !cancel.SleepUnlessStopped(timings.retryPause)) {
      result = cutOff(i);
      break;
    }
    Result<std::shared_ptr<net::Conn>> redial = printer_.redialWithin(timings.redialWindow);
    if (cancel.StopRequested()) {
      result = cutOff(i);
      break;
    }
    if (!redial && awayEnds(i, redial.error())) {
      result = awayError(redial.error());
      break;
    }
    if (redial) conn = *std::move(redial);
    // Without a connection the attempt fails at once; the redial's error
    // says why.
    Error err = redial ? attemptPage(cancel, conn.get(), bytes) : redial.error();
    if (!err.ok() && cancel.StopRequested()) {
      result = cutOff(i);
      break;
    }
    if (err.ok()) {
      stopped = afterPage(conn);
      report(i, stopped);
      continue;
    }
    report(i, err);
    closeConn(conn);  // the page is lost
  }
  // The caller closes the connection it handed in.
  if (conn && conn != initialConn) closeConn(conn);
  return result;
}

Error PrintJob::attemptPage(const CancelToken& cancel, net::Conn* conn, const PreparedPage* page) const {
  // Removed before the job closes the connection: a cut never shuts down a
  // descriptor that has been reused.
  CancelToken::CutCallback interrupt = cancel.OnCut([conn] {
    if (conn != nullptr) conn->Interrupt();
  });
  return printSinglePage(conn, page, net::Clock::now() + printer_.timings_.pageDeadline);
}

void PrintJob::sendCopy(const raster::RasterImage& img, TaskRunner& tasks) const {
  // A moved receipt's copy goes where its own printer's would have gone.
  std::string chatID = observer_.movedFrom.empty() ? printer_.TelegramChats() : observer_.copyChats;
  if (chatID.empty()) return;
  // The copy is of the image as received, taken before any page treatment,
  // and the copy's task owns it.
  std::optional<raster::RasterSubImage> all = img.SelectAll();
  if (!all) return;
  raster::RasterImagePtr snapshot = all->Copy();
  if (!snapshot) return;

  const JobHooks& hooks = printer_.hooks_;
  std::string name = hooks.name.empty() ? "telegram copy" : "telegram copy printer=" + hooks.name;
  Error started = tasks.Go(std::move(name), [sender = printer_.sender_, copyFailed = hooks.copyFailed,
                                             onTelegram = observer_.onTelegram, chatID,
                                             snapshot = std::move(snapshot), tasks = &tasks]() mutable {
    Error err = sender(chatID, std::move(snapshot), tasks);
    if (!err.ok() && copyFailed) copyFailed(err);
    if (onTelegram) onTelegram(err);
  });
  if (!started.ok()) {
    Error err = Error::Wrap("start copy failed", std::move(started));
    if (hooks.copyFailed) hooks.copyFailed(err);
    if (observer_.onTelegram) observer_.onTelegram(err);
  }
}

PrintJob::PreparedPage PrintJob::preparePage(raster::RasterImage& page) const {
  const TCPPrinter::Fields& fields = printer_.fields_;
  page.FitToPaperWidth(fields.paperWidth);
  PreparedPage out;
  out.raster = page.ToEscPosRasterCommand(kMaxBandRows);
  int64_t marginWidth = (page.Width + 7) / 8 * 8;
  out.margin = raster::NewRasterImage(marginWidth, fields.marginBottom)->ToEscPosRasterCommand(kMaxBandRows);
  return out;
}

Error PrintJob::printSinglePage(net::Conn* conn, const PreparedPage* page, net::TimePoint deadline) const {
  if (conn == nullptr) return net::ClosedError();
  if (page == nullptr) return Error();
  const TCPPrinter::Fields& fields = printer_.fields_;
  const Timings& timings = printer_.timings_;
  if (!page->banner.empty()) {
    if (Error err = safeWrite(*conn, page->banner, deadline, timings); !err.ok()) return err;
  }
  if (!fields.headerCommand.empty()) {
    if (Error err = safeWrite(*conn, fields.headerCommand, deadline, timings); !err.ok()) return err;
  }
  if (Error err = safeWrite(*conn, page->raster, deadline, timings); !err.ok()) return err;
  if (fields.printDateTime) {
    if (Error err = safeWrite(*conn, GetDateTimeCommand(), deadline, timings); !err.ok()) return err;
  }
  if (Error err = safeWrite(*conn, page->margin, deadline, timings); !err.ok()) return err;
  if (Error err = safeWrite(*conn, fields.cutCommand, deadline, timings); !err.ok()) return err;
  // A finished write only means the page is in this side's send buffer. The
  // page counts as printed once the printer has acknowledged all of it; a
  // printer that resets or vanishes before that gets the page again.
  return conn->WaitSent(deadline);
}

}  // namespace varnel::printer
