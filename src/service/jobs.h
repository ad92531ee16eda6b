// The one way jobs are carried out: every route hands its job here, and
// here the job is recorded before the till's reply, its pages' outcomes as
// they come and its end (history.h). A route cannot print a job without a
// record, and a job of an earlier run that had not ended, whose till was
// told it prints, is taken up again at the next start (ResumeJobs).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "history/history_entry.h"
#include "printer/eprinter.h"

namespace varnel {

class Service;

// A job as a route hands it over.
struct JobOrder {
  history::Entry entry;           // route, kind, printer or chats, remote, reprint_of, labels
  raster::RasterImagePtr image;   // receipts and test pages
  std::string program;            // label jobs: the bytes the label printer is sent
};

// How the start of a job went, for the route's reply.
struct JobStart {
  std::string id;        // the job's entry; empty when recording is off or failed
  Error err;             // the dial failed or the job was refused (PrintLater), or the print failed (PrintNow)
  bool refused = false;  // err is the admission check's
  bool printed = false;  // the job was printed before the reply; err is the print's
};

// Asks the printer on the connection just dialled for its status, before
// the job is accepted: a state a receipt is not written in
// (printer::NotReadyError) refuses the job. Empty, or no status: the job
// is accepted.
using JobAdmission = std::function<std::optional<printer::PrinterStatus>(net::Conn& conn)>;

// A raster job printed after the reply, the one sequence of the till's
// receipts and their reprints: dials the printer now, asks `admit`, and
// records the job: when the dial fails as failed before printing, when
// `admit` refuses it as failed with that error and no Telegram copy, in both
// cases with its image, to be printed again. Then calls `reply` (on this
// thread) with how that went. An accepted job's pages are printed on a
// background task of the service, which calls `done` with the job's outcome
// when it ends. While it waits for that task, the job keeps its image in
// memory within the service's budget of waiting images (image_budget.h);
// past the budget it lets go of it and reads it back from its record when
// its turn comes (with records off it keeps it all the same). A printer that cannot dial ahead (EPrinter::DialsAhead)
// prints the job as PrintNow does before `reply`, which learns so from
// JobStart::printed; `admit` and `done` are then not called.
//
// A receipt (kind history::kReceipt) whose printer names a backup
// (EPrinter::Backup) goes to that backup instead when its printer cannot be
// dialled or is refused, and the backup is reached and does not report
// paper end or an open cover: the job is recorded as moved ("moved_to",
// "move_reason") and `reply` hears of an accepted job. After the reply, a
// printer that stays away past its redial window hands the whole receipt
// to its backup the same way, from its first page. A moved receipt carries
// a line naming its printer above its first page, and its Telegram copy is
// sent once, to its printer's chats. Each move is logged ("<route> receipt
// moved to backup: printer=%s backup=%s reason=%s") and alerted
// ("receipt_moved"). When the backup cannot take it either, the job goes
// as it would without one.
void PrintLater(Service& s, JobOrder order, std::shared_ptr<const printer::EPrinter> p, const JobAdmission& admit,
                const std::function<void(const JobStart&)>& reply, std::function<void(const Error&)> done);

// A job printed before the reply (a label program, a test page, a raster
// on a printer that cannot dial ahead): recorded as awaiting its reply,
// printed, and on success written as replied before this returns, so the
// caller must send the success reply next. It ends once its pages and its
// Telegram copy, if any, have ended; a copy cut off by a stop is sent at
// the next start. A job cut off before its reply is never taken up again.
JobStart PrintNow(Service& s, JobOrder order, const printer::EPrinter& p);

// A receipt sent to Telegram chats (entry.chats) after the reply: recorded
// now, sent on a background task, which calls `done` with the outcome.
JobStart SendLater(Service& s, JobOrder order, std::function<void(const Error&)> done);

// Takes up the jobs the last run of the service accepted and did not end
// (history::Store::TakeUnfinished): each one whose record was last written
// within the resume window is carried on by a new entry ("resume_of") from
// its first page without an outcome, its unsent Telegram copy included, on
// a background task, on the backup printer for a receipt moved there
// ("moved_to"). Marked interrupted instead: a job whose till never got
// its success reply (Entry::awaitingReply), one older than the window, and
// one that 3 starts took up without a page confirmed since (a crash loop);
// each of these but the first is alerted. When the history cannot be
// written, every job is held: logged ("job held: history cannot be
// written: ..."), alerted, and left for a later start. Logs each. Call it
// once the printers are loaded.
void ResumeJobs(Service& s);

}  // namespace varnel
