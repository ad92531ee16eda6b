// The shared state of the history store (history.h) and its work on the
// files: the database and the payload segments, the bounds, the thread that
// writes changes in groups and flushes the files. Used by history.cc only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "history/history.h"
#include "history/history_log.h"
#include "history/sqlite_db.h"

namespace varnel::history {

// What a record costs beside its entry and payload, for the byte bound.
constexpr int64_t kRowOverhead = 64;
// What a record's payload is (column "payload").
constexpr int kNoPayload = 0;
constexpr int kImagePayload = 1;
constexpr int kProgramPayload = 2;

// One record as the bounds see it, oldest first in memory.
struct Item {
  int64_t key = 0;
  int64_t timeMs = 0;
  int64_t bytes = 0;
  int64_t segment = 0;
  std::string printer;
};

// A change of a record waiting for the store's thread.
struct Change {
  std::string entry;
  int status = 0;
  bool done = false;
  int64_t activeMs = 0;
};

int64_t NowMillis();
// The error of an id that is not in the history.
Error NotFound(std::string_view id);

// Every method but run() is called with `mu` held.
struct Core {
  std::mutex mu;  // guards every field below; the database is used only under it
  std::condition_variable wake;  // the store's thread: changes queued, or stop
  RunLog* log = nullptr;         // null once the store is gone
  std::string dir;
  Options options;
  // Null while the folder cannot be written, or a read-only connection
  // (readOnly) when its records can still be read.
  std::unique_ptr<sqlite::Db> db;
  bool readOnly = false;
  int64_t writableTryMs = 0;  // while readOnly: when opening for writing is tried again
  PayloadLog payloads;
  bool failing = false;  // the last write failed (logged once)
  std::deque<Item> index;
  int64_t bytes = 0;
  std::map<std::string, int64_t, std::less<>> printers;  // records per printer name
  int64_t lastKey = 0;
  std::map<int64_t, Change> changes;
  int64_t deleteThrough = 0;   // records up to this key are to go
  int64_t deletedThrough = 0;  // ... and have gone
  bool unsynced = false;       // written since the last flush to disk
  std::vector<Unfinished> unfinished;
  // Records whose job waits to read its image back (Recording::KeepImage):
  // the bounds stop before the oldest of them.
  std::set<int64_t> kept;
  bool stopping = false;
  std::thread writer;

  // Recording is on and the store not yet destroyed.
  bool usable() const;
  // Logs the first failure of a run of them, and the end of the run.
  void noteFailure(const Error& err);
  void noteSuccess();
  // A key greater than every one handed out or read from the database.
  int64_t newKey();
  // Opens the database for writing and reads what the bounds and the
  // resume need. When that fails, the records are opened read-only if they
  // can be (readOnly), and the error is still returned.
  Error openLocked();
  // Opens the database at `path` and reads the index and the jobs that
  // had not ended; a damaged unfinished record is logged and, unless
  // `readOnly`, closed.
  Error openDatabase(const std::string& path, bool readOnly);
  // Opens the database for writing after a failure (while read-only, at
  // most once per kWritableRetryMs); true when it is open for writing.
  bool ensureOpenLocked();
  // Writes a new record and its payload. kInvalid when the record alone is
  // larger than the byte bound (nothing is written then).
  Error insertLocked(int64_t key, const Entry& entry, const std::string& json,
                     std::span<const std::string_view> payload, int payloadKind);
  // Moves the entries of the one-file-per-entry folder of earlier versions
  // ("<id>.entry") into the records, once; jobs they had left running are
  // closed as interrupted.
  void importEntryFilesLocked();
  // Drops the oldest records until every bound holds or a kept record is
  // the oldest; the store's thread deletes them. A job still running may go
  // too: its later changes find no record and are dropped.
  void evictLocked();
  // Writes the queued changes and deletions in one transaction. A write
  // that fails is also logged (noteFailure); with no database open for
  // writing the queued changes are dropped and the error says so.
  Error applyLocked();
  // The store's thread: writes queued changes as they come, in groups,
  // and flushes the files to disk once a second while anything was written.
  void run();
  // Flushes the payloads and the database's log to disk without holding
  // the lock (a flush may wait long on a busy disk), then copies the log
  // into the database once it has grown.
  void syncLocked(std::unique_lock<std::mutex>& lock);
  // Stops the store's thread (letting go of the lock while it ends),
  // writes what is queued and closes the files.
  void stopLocked(std::unique_lock<std::mutex>& lock);
};

// The payload of record `id` when it is of `payloadKind`; kNotFound
// otherwise. Takes `c.mu` for the look-up only.
Result<std::string> ReadPayload(Core& c, std::string_view id, int payloadKind);

}  // namespace varnel::history
