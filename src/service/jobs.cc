#include "service/jobs.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/net.h"
#include "base/settings.h"
#include "raster/raster_image.h"
#include "service/image_budget.h"
#include "service/service.h"
#include "tgsend/send.h"

namespace varnel {

namespace {

// A job taken up this many times by starts with no page confirmed since is
// not taken up again: the service is dying on the job, or with it, and would
// print its first page at every start.
constexpr int64_t kMaxTakeUps = 3;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<history::Recording> begin(Service& s, const JobOrder& order) {
  if (history::IsLabelKind(order.entry.kind)) return s.History().BeginProgram(order.entry, order.program);
  return s.History().Begin(order.entry, order.image);
}

// Prints the order's label program or raster on `p` for the recording. A
// raster carried on after its first pages, or taken up again at a start,
// is printed on a connection the job dials (and redials) itself: the till
// was told the job prints, so a printer briefly away is waited for within
// its window, as after a drop.
Error printOrder(const printer::EPrinter& p, JobOrder& order, const printer::JobObserver& observer) {
  if (history::IsLabelKind(order.entry.kind)) {
    return p.PrintRaw(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(order.program.data()), order.program.size()));
  }
  if (observer.skipPages > 0 || (!order.entry.resumeOf.empty() && p.DialsAhead())) {
    return p.PrintRasterImageWithConnObserved(nullptr, std::move(order.image), observer);
  }
  return p.PrintRasterImageObserved(std::move(order.image), observer);
}

// What the metrics learn of one accepted receipt from its job's thread:
// when its last page was confirmed, and whether a page was lost.
struct ReceiptTally {
  metrics::PrinterCounts* counts = nullptr;
  std::chrono::steady_clock::time_point acceptedAt{};
  std::chrono::steady_clock::time_point lastPage{};
  bool lost = false;
};

// `o` with the printer's pages and the receipt's Telegram copy counted,
// and the pages noted in `tally` when there is one.
printer::JobObserver counted(Service& s, metrics::PrinterCounts* counts, printer::JobObserver o,
                             std::shared_ptr<ReceiptTally> tally = nullptr) {
  o.onPage = [counts, tally, inner = std::move(o.onPage)](size_t page, const Error& err) {
    if (err.ok()) {
      counts->CountPage();
      if (tally) tally->lastPage = std::chrono::steady_clock::now();
    } else if (tally) {
      tally->lost = true;
    }
    if (inner) inner(page, err);
  };
  o.onTelegram = [&m = s.Metrics(), inner = std::move(o.onTelegram)](const Error& err) {
    // A copy cut off by a stop is sent again at the next start.
    if (!err.Is(ErrorKind::kCancelled)) m.CountTelegramCopy(metrics::CopySource::kPrinter, err.ok());
    if (inner) inner(err);
  };
  return o;
}

// Counts how an accepted receipt ended. One cut off by a stop has not ended:
// the next start carries it on.
void countEnd(const ReceiptTally& t, const Error& err) {
  if (err.Is(ErrorKind::kCancelled)) return;
  if (!err.ok() || t.lost) {
    t.counts->Count(metrics::Outcome::kFailed);
    return;
  }
  t.counts->Count(metrics::Outcome::kPrinted);
  t.counts->ObservePrinted(std::max(t.lastPage, t.acceptedAt) - t.acceptedAt);
}

JobStart started(const history::Recording& rec, Error err = Error()) {
  return JobStart{.id = rec.active() ? rec.id() : "", .err = std::move(err)};
}

// Where a job goes: the printer and the connection dialled to it.
struct Target {
  std::shared_ptr<const printer::EPrinter> printer;  // null: neither its printer nor its backup takes it
  std::shared_ptr<net::Conn> conn;
  std::string backup{};         // the backup's name when the job moves there; empty on its own printer
  std::string_view reason{};    // why its own printer did not take it (history::kMove...)
  Error err{};                  // its own printer's failure: the dial's, or the refusal
  bool refused = false;         // err is a refusal
  std::optional<printer::PrinterStatus> status{};  // what its own printer said when asked
};

// The refusal of a printer whose answer `status` says it takes no receipt
// now (paper end, cover open), with its reason set; success when it said
// nothing or anything else.
Error refusalOf(const std::optional<printer::PrinterStatus>& status, std::string_view& reason) {
  if (!status) return Error();
  Error err = printer::NotReadyError(status->state);
  if (!err.ok()) {
    reason = status->state == printer::State::kCoverOpen ? history::kMoveCoverOpen : history::kMovePaperOut;
  }
  return err;
}

// Dials the backup `p` for a receipt and asks it whether it takes one now.
Result<std::shared_ptr<net::Conn>> dialBackup(const printer::EPrinter& p) {
  if (!p.DialsAhead()) return Fail(Error::New(ErrorKind::kInvalid, "printer cannot dial ahead"));
  Result<std::shared_ptr<net::Conn>> conn = p.DialRasterImage();
  if (!conn) return conn;
  std::string_view reason;
  if (Error refused = refusalOf(p.CheckStatus(**conn), reason); !refused.ok()) {
    (void)(*conn)->Close();  // nothing was written but the status questions
    return Fail(refused);
  }
  return conn;
}

// Picks the printer the job of `e` goes to, dialled. Its own printer `own`
// when it is reached and `admit` accepts it, unless `away` (the error of
// its own printer that stayed away after the reply) says it is gone. Else,
// for a receipt, the backup its printer names, when it is in the registry,
// is reached and does not report paper end or an open cover; its own
// backup is never followed. Else none, with its own printer's failure.
Target pickPrinter(Service& s, const history::Entry& e, const std::shared_ptr<const printer::EPrinter>& own,
                   const JobAdmission& admit, const Error* away = nullptr) {
  Target t;
  if (away != nullptr) {
    t.err = *away;
    t.reason = history::kMoveAway;
  } else if (Result<std::shared_ptr<net::Conn>> conn = own->DialRasterImage(); !conn) {
    t.err = conn.error();
    t.reason = history::kMoveUnreachable;
  } else {
    if (admit) t.status = admit(**conn);
    t.err = refusalOf(t.status, t.reason);
    if (t.err.ok()) {
      t.printer = own;
      t.conn = *std::move(conn);
      return t;
    }
    t.refused = true;
    (void)(*conn)->Close();  // nothing was written but the admission's questions
  }
  if (e.kind != history::kReceipt) return t;
  const std::string name = own->Backup();
  if (name.empty() || name == e.printer) return t;
  std::shared_ptr<const printer::EPrinter> backup = s.LookupPrinter(name);
  Result<std::shared_ptr<net::Conn>> conn =
      backup ? dialBackup(*backup) : Fail(Error::New(ErrorKind::kNotFound, fmt::format("printer {} not found", name)));
  if (!conn) {
    s.Log().logWarnf("{} backup cannot take receipt: printer={} backup={} reason={} err={}", e.route, e.printer, name,
                     t.reason, conn.error());
    return t;
  }
  t.printer = std::move(backup);
  t.conn = *std::move(conn);
  t.backup = name;
  return t;
}

// Tells the run log and the alert receiver that the receipt of job `id`
// goes to `backup`.
void noteMove(Service& s, const std::string& id, const history::Entry& e, const std::string& backup,
              std::string_view reason) {
  s.Log().logWarnf("{} receipt moved to backup: printer={} backup={} reason={}", e.route, e.printer, backup, reason);
  s.Metrics().Printer(e.printer).Count(metrics::Outcome::kMoved);
  s.SendAlert(alerts::Alert{
      .printer = e.printer,
      .event = "receipt_moved",
      .job = id,
      .backup = backup,
      .reason = std::string(reason),
      .message = fmt::format("receipt {} for {} printed on its backup {}: {}", id, e.printer, backup, reason),
      .time = std::chrono::system_clock::now()});
}

// Ends a raster job's record once its pages and its Telegram copy have
// both ended: the job's task and the copy's callback each hold it, and the
// last to let go writes the end. A part cut off by a stop leaves the job
// unended (a copy cut off stays pending), so that the next start carries
// it on; so does a job whose pages never ran.
class JobEnd {
 public:
  explicit JobEnd(std::shared_ptr<history::Recording> rec) : rec_(std::move(rec)) {}
  ~JobEnd() {
    if (pagesEnded_ && !cut_) rec_->Finish(err_);
  }
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;

  // The observer for the print job: the recording's, with a copy cut off
  // by a stop left unrecorded.
  static printer::JobObserver Observer(const std::shared_ptr<JobEnd>& end) {
    printer::JobObserver o = end->rec_->Observer();
    o.onTelegram = [end, recorded = std::move(o.onTelegram)](const Error& err) {
      if (err.Is(ErrorKind::kCancelled)) {
        std::scoped_lock lock(end->mu_);
        end->cut_ = true;
        return;
      }
      recorded(err);
    };
    return o;
  }
  void PagesEnded(const Error& err) {
    std::scoped_lock lock(mu_);
    pagesEnded_ = true;
    if (err.Is(ErrorKind::kCancelled)) {
      cut_ = true;
    } else {
      err_ = err;
    }
  }

 private:
  const std::shared_ptr<history::Recording> rec_;
  std::mutex mu_;  // guards the fields below
  bool pagesEnded_ = false;
  bool cut_ = false;
  Error err_;
};

// A receipt's image while its job waits for its turn: kept in memory
// within the service's budget, otherwise let go of and read back from the
// job's record by Take. Shared by the queued job (a job must be copyable).
class WaitingImage {
 public:
  WaitingImage(ImageBudget& budget, raster::RasterImagePtr img, history::Recording& rec) : budget_(budget) {
    const int64_t bytes = img ? static_cast<int64_t>(img->Content.size()) : 0;
    if (!budget_.Hold(bytes)) {
      if (rec.KeepImage()) {
        budget_.NoteLetGo();
        return;
      }
      // No record to read it back from: it stays, over the budget.
      (void)budget_.Hold(bytes, true);
    }
    held_ = bytes;
    img_ = std::move(img);
  }
  ~WaitingImage() { budget_.Release(std::exchange(held_, 0)); }
  WaitingImage(const WaitingImage&) = delete;
  WaitingImage& operator=(const WaitingImage&) = delete;

  // The image, once the job's turn has come.
  Result<raster::RasterImagePtr> Take(history::Recording& rec) {
    budget_.Release(std::exchange(held_, 0));
    if (img_) return std::move(img_);
    Result<raster::RasterImagePtr> img = rec.TakeImage();
    if (!img) return Fail(Error::Wrap("image not read back from the history", img.error()));
    return img;
  }

 private:
  ImageBudget& budget_;
  int64_t held_ = 0;
  raster::RasterImagePtr img_;
};

// An independent copy of `img`, or null when it holds nothing to print.
raster::RasterImagePtr copyOf(const raster::RasterImage& img) {
  std::optional<raster::RasterSubImage> all = img.SelectAll();
  return all ? all->Copy() : nullptr;
}

// Prints the receipt of the recording `rec` (entry `e`) on `p`, on `conn`
// or, when null, on a connection the job dials itself, with `o` (the
// recording's observer, pages to skip); the pages are counted on the
// printer that prints them, and noted in `tally` when there is one. `p` is
// the backup when the entry says the receipt moved there. On its own
// printer, when the printer stays away past its redial window and its
// backup takes the receipt (pickPrinter), the move is recorded and the
// whole receipt printed on the backup from its first page. Gives the
// pages' outcome.
Error printReceipt(Service& s, history::Recording& rec, const std::shared_ptr<JobEnd>& end, const history::Entry& e,
                   const std::shared_ptr<const printer::EPrinter>& p, const std::shared_ptr<net::Conn>& conn,
                   raster::RasterImagePtr img, printer::JobObserver o, const std::shared_ptr<ReceiptTally>& tally) {
  if (!e.movedTo.empty()) {
    o.movedFrom = e.printer;
    o.copyChats = e.chats;
    return p->PrintRasterImageWithConnObserved(conn, std::move(img), counted(s, &s.Metrics().Printer(e.movedTo), o, tally));
  }
  o = counted(s, &s.Metrics().Printer(e.printer), std::move(o), tally);
  // The job fits its pages to the paper in place: the backup gets a copy
  // taken before.
  raster::RasterImagePtr spare = e.kind == history::kReceipt && !p->Backup().empty() && img ? copyOf(*img) : nullptr;
  Target away;
  if (spare) {
    o.onAway = [&](size_t, const Error& err) {
      away = pickPrinter(s, e, p, nullptr, &err);
      return away.printer != nullptr;
    };
  }
  Error err = p->PrintRasterImageWithConnObserved(conn, std::move(img), o);
  if (!away.printer) return err;
  rec.Moved(away.backup, history::kMoveAway);
  noteMove(s, rec.id(), e, away.backup, history::kMoveAway);
  if (tally) tally->lost = false;  // the backup prints every page again
  printer::JobObserver moved = counted(s, &s.Metrics().Printer(away.backup), JobEnd::Observer(end), tally);
  moved.skipCopy = true;  // the job on its own printer has sent it, or was told to skip it
  moved.movedFrom = e.printer;
  err = away.printer->PrintRasterImageWithConnObserved(away.conn, std::move(spare), moved);
  (void)away.conn->Close();  // idempotent; its outcome changes nothing
  return err;
}

}  // namespace

void PrintLater(Service& s, JobOrder order, std::shared_ptr<const printer::EPrinter> p, const JobAdmission& admit,
                const std::function<void(const JobStart&)>& reply, std::function<void(const Error&)> done) {
  metrics::PrinterCounts& counts = s.Metrics().Printer(order.entry.printer);
  if (!p->DialsAhead()) {
    const auto start = std::chrono::steady_clock::now();
    JobStart job = PrintNow(s, std::move(order), *p);
    job.printed = true;
    if (job.err.ok()) {
      counts.Count(metrics::Outcome::kAccepted);
      counts.Count(metrics::Outcome::kPrinted);
      counts.ObservePrinted(std::chrono::steady_clock::now() - start);
    } else {
      counts.Count(metrics::Outcome::kFailed);
    }
    reply(job);
    return;
  }
  Target target = pickPrinter(s, order.entry, p, admit);
  if (!target.printer && !target.refused) {
    counts.Count(metrics::Outcome::kUnreached);
    // The till is told the printer was not reached; the job stays in the
    // history with its image, to be printed elsewhere.
    order.entry.done = true;
    order.entry.unreached = true;
    order.entry.error = target.err.message();
    reply(started(*begin(s, order), target.err));
    return;
  }
  if (!target.printer) {
    counts.Count(metrics::Outcome::kRefused);
    // The job never ran: no page was written and no copy sent.
    order.entry.done = true;
    order.entry.error = target.err.message();
    order.entry.telegram.clear();
    JobStart job = started(*begin(s, order), target.err);
    job.refused = true;
    reply(job);
    return;
  }
  // A move is in the job's first record, before the backup is sent a byte.
  order.entry.movedTo = target.backup;
  if (!target.backup.empty()) order.entry.moveReason = target.reason;
  std::shared_ptr<history::Recording> rec = begin(s, order);
  // A receipt counts as moved at its start instead of accepted, on the
  // printer it was meant for, and ends there as printed or failed.
  if (!target.backup.empty()) noteMove(s, rec->id(), order.entry, target.backup, target.reason);
  auto pending = std::make_shared<metrics::PendingJob>(s.Metrics());
  auto tally = std::make_shared<ReceiptTally>(ReceiptTally{.counts = &counts});
  reply(started(*rec));
  if (target.backup.empty()) counts.Count(metrics::Outcome::kAccepted);
  tally->acceptedAt = std::chrono::steady_clock::now();
  auto waiting = std::make_shared<WaitingImage>(s.WaitingImages(), std::move(order.image), *rec);
  // A task that cannot start is logged by Go; the connection closes with it.
  const std::string& on = target.backup.empty() ? order.entry.printer : target.backup;
  JobSpec spec{.name = fmt::format("{} print printer={}", order.entry.route, on), .printer = on};
  (void)s.Go(std::move(spec), [&s, rec, target = std::move(target), end = std::make_shared<JobEnd>(rec), tally, pending,
                                entry = order.entry, waiting = std::move(waiting), done = std::move(done)]() mutable {
    Result<raster::RasterImagePtr> img = waiting->Take(*rec);
    waiting.reset();
    Error err = img ? printReceipt(s, *rec, end, entry, target.printer, target.conn, std::move(*img),
                                   JobEnd::Observer(end), tally)
                    : img.error();
    // The job may have closed the connection already after a failed
    // attempt; Close is idempotent and its outcome changes nothing.
    (void)target.conn->Close();
    countEnd(*tally, err);
    end->PagesEnded(err);
    end.reset();
    pending.reset();
    if (done) done(err);
  });
}

JobStart PrintNow(Service& s, JobOrder order, const printer::EPrinter& p) {
  metrics::PendingJob pending(s.Metrics());
  // Until its success reply goes out the till has not been told the job
  // printed: one cut off by a crash before then is left to be printed by
  // hand, never printed again by itself.
  order.entry.awaitingReply = true;
  std::shared_ptr<history::Recording> rec = begin(s, order);
  // The record ends once the Telegram copy has ended too, as PrintLater's.
  auto end = std::make_shared<JobEnd>(rec);
  Error err = printOrder(p, order, counted(s, &s.Metrics().Printer(order.entry.printer), JobEnd::Observer(end)));
  end->PagesEnded(err);
  end.reset();  // without a copy under way the record ends here
  if (err.ok()) rec->Replied();
  return started(*rec, std::move(err));
}

JobStart SendLater(Service& s, JobOrder order, std::function<void(const Error&)> done) {
  std::shared_ptr<history::Recording> rec = begin(s, order);
  std::string chats = order.entry.chats;
  auto pending = std::make_shared<metrics::PendingJob>(s.Metrics());
  (void)s.Go(fmt::format("telegram image chatID={}", chats),
             [&s, rec, chats, pending, img = std::move(order.image), done = std::move(done)]() mutable {
               Error err = tgsend::SendTelegramImage(chats, std::move(img), &s);
               // Cut off by a stop: sent again at the next start.
               if (!err.Is(ErrorKind::kCancelled)) {
                 rec->Finish(err);
                 s.Metrics().CountTelegramCopy(metrics::CopySource::kTelegramRoute, err.ok());
               }
               pending.reset();
               if (done) done(err);
             });
  return started(*rec);
}

namespace {

// Carries on the job of `order` (its entry the new record's) as the
// recording `rec` on a background task.
void resumeTask(Service& s, std::shared_ptr<history::Recording> rec, JobOrder order) {
  const history::Entry& e = order.entry;
  // A receipt moved to its backup is carried on there.
  const std::string on = e.movedTo.empty() ? e.printer : e.movedTo;
  std::string name = e.printer.empty() ? "resume telegram chatID=" + e.chats : "resume printer=" + on;
  JobSpec spec{.name = std::move(name), .printer = on};
  auto pending = std::make_shared<metrics::PendingJob>(s.Metrics());
  (void)s.Go(std::move(spec), [&s, rec, on, pending, order = std::move(order)]() mutable {
    const history::Entry& next = order.entry;
    auto end = std::make_shared<JobEnd>(rec);
    Error err;
    if (next.printer.empty()) {
      err = tgsend::SendTelegramImage(next.chats, std::move(order.image), &s);
      if (!err.Is(ErrorKind::kCancelled)) s.Metrics().CountTelegramCopy(metrics::CopySource::kTelegramRoute, err.ok());
    } else if (std::shared_ptr<const printer::EPrinter> p = s.LookupPrinter(on); !p) {
      err = Error::New(ErrorKind::kNotFound, fmt::format("printer {} not found", on));
    } else {
      printer::JobObserver o = JobEnd::Observer(end);
      o.skipPages = static_cast<size_t>(next.pagesDone());
      o.skipCopy = next.telegram != history::kCopyPending;
      // A receipt is printed on a connection the job dials itself, and may
      // move to its backup when its printer stays away.
      if (next.kind == history::kReceipt && p->DialsAhead()) {
        err = printReceipt(s, *rec, end, next, p, nullptr, std::move(order.image), o, nullptr);
      } else {
        err = printOrder(*p, order, counted(s, &s.Metrics().Printer(on), o));
      }
    }
    end->PagesEnded(err);
    end.reset();
    pending.reset();
    if (err.Is(ErrorKind::kCancelled)) return;  // cut off by a stop: carried on at the next start
    if (err.ok()) {
      s.Log().logInfof("job resumed and ended: id={} resume_of={}", rec->id(), next.resumeOf);
    } else {
      s.Log().logErrorf("job resumed and failed: id={} resume_of={} err={}", rec->id(), next.resumeOf, err);
    }
  });
}

// Reads what `order`'s job prints or sends from the record of job `id`:
// its label program or its image.
Error loadPayload(Service& s, const std::string& id, JobOrder& order) {
  if (history::IsLabelKind(order.entry.kind)) {
    Result<std::string> program = s.History().Program(id);
    if (!program) return program.error();
    order.program = std::move(*program);
    return Error();
  }
  Result<raster::RasterImagePtr> img = s.History().Image(id);
  if (!img) return img.error();
  order.image = std::move(*img);
  return Error();
}

int64_t pagesLeft(const history::Entry& e) { return e.pages < 0 ? -1 : e.pages - e.pagesDone(); }

// A job of the last run that is neither printed nor closed, since its
// record cannot be written: taken up, it would be printed again at every
// start. It stays as it is, listed in the history, for a start that can
// write.
void holdJob(Service& s, const history::Entry& old) {
  s.Log().logWarnf("job held: history cannot be written: id={} route={} printer={} chatID={} pages_left={}", old.id,
                   old.route, old.printer, old.chats, pagesLeft(old));
  s.SendAlert(alerts::Alert{
      .printer = old.printer,
      .event = "job_held",
      .job = old.id,
      .message = fmt::format("job {} held, not printed: the history cannot be written", old.id),
      .time = std::chrono::system_clock::now()});
}

// Closes a job of the last run without printing it; `why` is kept as its
// error. `promised`: the till was told it prints, so the loss is alerted.
void markInterrupted(Service& s, history::Entry old, const std::string& why, bool promised) {
  old.interrupted = true;
  old.done = true;
  if (old.error.empty()) old.error = why;
  if (Error err = s.History().Rewrite(old); !err.ok()) {
    holdJob(s, old);
    return;
  }
  s.Metrics().CountInterrupted();
  s.Log().logWarnf("job interrupted: id={} route={} printer={} chatID={} pages_left={} ({})", old.id, old.route,
                   old.printer, old.chats, pagesLeft(old), why);
  if (!promised) return;
  s.SendAlert(alerts::Alert{.printer = old.printer,
                            .event = "job_interrupted",
                            .job = old.id,
                            .message = fmt::format("job {} interrupted, not printed: {}", old.id, why),
                            .time = std::chrono::system_clock::now()});
}

}  // namespace

void ResumeJobs(Service& s) {
  std::vector<history::Unfinished> jobs = s.History().TakeUnfinished();
  if (jobs.empty()) return;
  if (s.History().ReadOnly()) {
    for (const history::Unfinished& u : jobs) holdJob(s, u.entry);
    return;
  }
  // How long after an interruption a job is still taken up again, in
  // seconds; 0 turns resuming off.
  const settings::Setting& resume = settings::kResumeWindow;
  Result<int64_t> window = env::WholeNumber(resume);
  if (!window) {
    s.Log().logWarnf("ignoring {}={}: {}", resume.name, env::Text(resume), window.error());
    window = resume.fallback;
  }
  const int64_t now = nowMillis();
  for (history::Unfinished& u : jobs) {
    history::Entry& old = u.entry;
    const int64_t age = (now - u.activeMs) / 1000;
    if (old.awaitingReply) {
      markInterrupted(s, std::move(old), "the till was not told it printed", false);
      continue;
    }
    if (*window == 0) {
      markInterrupted(s, std::move(old), "resuming is off", true);
      continue;
    }
    if (age > *window) {
      markInterrupted(s, std::move(old), fmt::format("interrupted {}s ago, longer than {}={}", age,
                                                     resume.name, *window), true);
      continue;
    }
    if (old.attempts >= kMaxTakeUps) {
      markInterrupted(s, std::move(old),
                      fmt::format("taken up {} times without a page confirmed", old.attempts), true);
      continue;
    }
    JobOrder order{old, nullptr, {}};
    history::Entry& next = order.entry;
    next.id.clear();
    next.timeMs = 0;
    next.route = "resume";
    next.resumeOf = old.id;
    next.error.clear();
    next.attempts = old.attempts + 1;
    if (Error err = loadPayload(s, old.id, order); !err.ok()) {
      markInterrupted(s, std::move(old), fmt::format("record damaged: {}", err), true);
      continue;
    }
    // The old record is closed before anything is printed: a job whose
    // record cannot be closed would be printed again at every start.
    old.done = true;
    old.interrupted = true;
    if (Error err = s.History().Rewrite(old); !err.ok()) {
      holdJob(s, old);
      continue;
    }
    std::shared_ptr<history::Recording> rec = begin(s, order);
    // Without a new record (recording failed) the job is still printed;
    // its old record then says it was cut off. So it does when this second
    // write fails, while the new record names it.
    if (rec->active()) {
      old.interrupted = false;
      old.resumedAs = rec->id();
      (void)s.History().Rewrite(old);
    }
    s.Metrics().CountResumed();
    s.Log().logInfof("job resumed: id={} new={} route={} printer={} chatID={} from_page={}", old.id, rec->id(),
                     old.route, old.printer, old.chats, next.pagesDone() + 1);
    resumeTask(s, std::move(rec), std::move(order));
  }
}

}  // namespace varnel
