// The print history and the job records behind it: every job the service
// accepts is written to disk before the till is answered, its pages'
// outcomes are added as the job runs, and it is marked done at the end. A
// job that had not ended when the process stopped or died is found again
// at the next start (TakeUnfinished) so that it can be taken up again.
//
// On disk, in the history folder beside the configuration file: the
// records in an SQLite database "jobs.db" (write-ahead log, one connection
// owned by the store, synchronous=NORMAL), and the payloads (a receipt's
// image, a label program) in append-only segment files (history_log.h).
// The first write of a job, made on the request's thread, is in the files
// once Begin returns, so it survives the process being killed; everything
// later is written by the store's own thread in groups, and the files are
// flushed to disk at least once a second, so a power cut loses at most
// the last second. The bounds (entries, bytes, age) drop the oldest first.
//
// Recording never stops a print: when the folder cannot be written the run
// log says so once, jobs go on unrecorded, and recording resumes by itself
// once writes work. The records of such a folder are still opened, read-only
// (ReadOnly), so that the history can be listed and the jobs it holds named.
//
// Thread safety: every operation may be called from any thread. Lock
// order: a Recording's own lock, then the store's, then the run log's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "history/history_entry.h"
#include "printer/eprinter.h"

namespace varnel {
class RunLog;
}  // namespace varnel

namespace varnel::history {

// The defaults are those of the settings table (base/settings.h).
struct Options {
  bool enabled = true;
  int64_t maxEntries = settings::kHistoryMaxEntries.fallback;
  int64_t maxBytes = settings::kHistoryMaxMB.fallback * 1024 * 1024;
  std::chrono::milliseconds maxAge = std::chrono::hours(24 * settings::kHistoryMaxDays.fallback);
};

// Options from the environment: VARNEL_HISTORY (an on/off switch),
// VARNEL_HISTORY_MAX_ENTRIES, VARNEL_HISTORY_MAX_MB and
// VARNEL_HISTORY_MAX_DAYS (whole numbers within the table's bounds). A value
// that cannot be used keeps the default and adds one line to `warnings`.
Options OptionsFromEnv(std::vector<std::string>& warnings);

// The folder of the history: "history" beside the configuration file.
std::string DirFor(const std::string& configPath);

// A listing request. `before` is an id (exclusive); empty means newest.
struct Query {
  std::string printer{};            // exact name; empty for every printer
  std::optional<Status> status{};   // none for every status
  std::string before{};
  size_t limit = 50;
};

struct Listing {
  std::vector<std::string> entries;   // newest first, each as EncodeEntry writes it
  std::string next;                   // `before` of the next page; empty at the end
  std::vector<std::string> printers;  // every printer name in the history, sorted
};

// How much the history holds, as its bounds count it.
struct StoreSize {
  int64_t entries = 0;
  int64_t bytes = 0;  // records and payloads
};

// A job accepted by an earlier run of the service that had not ended.
struct Unfinished {
  Entry entry;
  int64_t activeMs = 0;  // when the job last wrote to its record, Unix milliseconds
};

struct Core;

// One job's record while the job runs. A recording made while recording is
// off, or that could not be written, does nothing.
class Recording : public std::enable_shared_from_this<Recording> {
 public:
  Recording(std::shared_ptr<Core> core, Entry entry);

  const std::string& id() const { return id_; }
  bool active() const { return core_ != nullptr; }

  // The observer to hand to the print job; it keeps this recording alive.
  printer::JobObserver Observer();
  // The job has ended; `err` is a failure of the whole job (a label print
  // that failed, a Telegram send that failed).
  void Finish(const Error& err);
  // The job's success reply goes out now: clears Entry::awaitingReply and
  // writes the entry as it stands before returning, so that a crash from
  // here on finds it so.
  void Replied();
  // The receipt goes to the backup printer `to` for `reason` (a value of
  // Entry::moveReason), printed again from its first page: the pages the
  // job's own printer printed or lost are forgotten. Written before this
  // returns, so that a crash from here on takes the job up on the backup.
  void Moved(const std::string& to, std::string_view reason);
  // A copy of the entry as it stands.
  Entry Snapshot();

  // For a job that lets go of its image while it waits for its turn: keeps
  // the record and its image from the bounds (entries, bytes, age; the
  // records after it wait with it) until TakeImage, or until the recording
  // is destroyed. False, and nothing kept, when there is no record to read
  // the image back from (recording off or failed, the record already
  // dropped, a read-only folder).
  bool KeepImage();
  // The image recorded by Begin, read back from disk; lets the bounds have
  // the record again. kNotFound when the record has no image or is gone,
  // kInvalid when it is damaged.
  Result<raster::RasterImagePtr> TakeImage();

  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

 private:
  void releaseImage();

  // Applies `change` to the entry and queues the entry for writing; with
  // `now`, writes it (and whatever else is queued) before returning.
  template <class F>
  void update(F&& change, bool now = false);

  const std::shared_ptr<Core> core_;
  const std::string id_;
  std::mutex mu_;  // guards entry_ and keptImage_
  Entry entry_;
  bool keptImage_ = false;  // KeepImage holds the record
};

class Store {
 public:
  // `log` must outlive the store; recordings that outlive the store stop
  // writing when it is destroyed.
  explicit Store(RunLog& log);
  // Writes what is queued, flushes the files and stops the store's thread.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the records in `dir` (creating it) with these bounds, and notes
  // the jobs of an earlier run that had not ended. Opening the folder that
  // is open already only sets the bounds. A database that cannot
  // be read is moved aside ("jobs.db.damaged-<ms>") with one log line, and
  // a fresh one started; a folder that cannot be written is logged once.
  void Open(std::string dir, Options options);
  // Open with DirFor(configPath) and OptionsFromEnv, logging the warnings.
  void OpenFromEnv(const std::string& configPath);
  // False before Open and when recording is off.
  bool Enabled();
  // What the history holds now; none while Enabled is false.
  std::optional<StoreSize> Size();
  // The folder could not be opened for writing but its records could be
  // read: they are listed and read, nothing is recorded, and the jobs of
  // TakeUnfinished must not be taken up, since their end could not be
  // written.
  bool ReadOnly();

  // Records a new job before returning: its entry (a fresh id and the
  // current time unless it carries them) and its payload, the received
  // image kept without its white rows, or for label jobs the program sent
  // to the printer. The image is read now only; the job may change it
  // afterwards. This is the one write on the way to a reply.
  std::shared_ptr<Recording> Begin(Entry entry, std::shared_ptr<const raster::RasterImage> img = nullptr);
  std::shared_ptr<Recording> BeginProgram(Entry entry, std::string_view program);

  // The jobs of the earlier run that had not ended, oldest first; handed
  // out once.
  std::vector<Unfinished> TakeUnfinished();
  // Writes `entry` over the record of its id (a job of an earlier run that
  // no recording holds), with whatever else is queued, before returning.
  // Nothing happens for an id no longer kept. An error when it could not be
  // written (also logged).
  Error Rewrite(const Entry& entry);

  // Entries matching the query, newest first.
  Listing List(const Query& query);
  // The same listing when the store is free at this moment and has no
  // change queued to write, so that it comes from a short read alone;
  // nullopt, at once, otherwise. For a caller that must not wait (the
  // connection's I/O thread), which then lists on a thread that may.
  std::optional<Listing> TryList(const Query& query);
  // The entry; kNotFound for an id that is not in the history.
  Result<Entry> Get(std::string_view id);
  // The entry's image; kNotFound when the entry has none or is gone,
  // kInvalid when its payload is damaged.
  Result<raster::RasterImagePtr> Image(std::string_view id);
  // The program of a label entry, as Image.
  Result<std::string> Program(std::string_view id);

  // Writes every queued change now, and deletes the payload segments no
  // record refers to any more (the store's thread does both within a few
  // milliseconds anyway).
  void Flush();

 private:
  std::shared_ptr<Recording> begin(Entry entry, std::span<const std::string_view> payload, int payloadKind);
  Result<std::string> payload(std::string_view id, int payloadKind);

  std::shared_ptr<Core> core_;
};

}  // namespace varnel::history
