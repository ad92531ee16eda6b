#include "service/history.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/append_file.h"
#include "base/env.h"
#include "raster/raster_image.h"
#include "service/history_image.h"
#include "service/history_log.h"
#include "service/runlog.h"
#include "service/sqlite_db.h"

namespace varnel::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDatabase = "jobs.db";
// What a record costs beside its entry and payload, for the byte bound.
constexpr int64_t kRowOverhead = 64;
// Segments are small beside the byte bound, so deleting one whole drops
// little more than the bound asks.
constexpr int64_t kMinSegmentBytes = 64 * 1024;
constexpr int64_t kMaxSegmentBytes = 16 * 1024 * 1024;
// The files reach the disk at least this often while jobs write.
constexpr auto kSyncEvery = std::chrono::seconds(1);
// The log is copied into the database once it holds this many pages.
constexpr int kCheckpointFrames = 1000;
// Bounds on what the environment may ask for, so no arithmetic overflows.
constexpr int64_t kMaxEntriesLimit = 10'000'000;
constexpr int64_t kMaxMBLimit = 16 * 1024 * 1024;  // 16 TiB
constexpr int64_t kMaxDaysLimit = 36'500;

// What a record's payload is (column "payload").
constexpr int kNoPayload = 0;
constexpr int kImagePayload = 1;
constexpr int kProgramPayload = 2;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS jobs("
    " id INTEGER PRIMARY KEY,"       // the id's number (IDKey)
    " time_ms INTEGER NOT NULL,"     // accepted
    " active_ms INTEGER NOT NULL,"   // last written
    " printer TEXT NOT NULL,"
    " status INTEGER NOT NULL,"      // Status, for the filter
    " done INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL,"       // counted against the byte bound
    " payload INTEGER NOT NULL,"     // kNoPayload, kImagePayload, kProgramPayload
    " segment INTEGER NOT NULL,"     // where the payload lies (PayloadRef)
    " offset INTEGER NOT NULL,"
    " length INTEGER NOT NULL,"
    " entry TEXT NOT NULL)";         // EncodeEntry

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error notFound(std::string_view id) {
  return Error::New(ErrorKind::kNotFound, fmt::format("history entry {} not found", id));
}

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

}  // namespace

struct Core {
  std::mutex mu;  // guards every field below; the database is used only under it
  std::condition_variable wake;  // the store's thread: changes queued, or stop
  RunLog* log = nullptr;         // null once the store is gone
  std::string dir;
  Options options;
  std::unique_ptr<sqlite::Db> db;  // null while the folder cannot be written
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
  bool stopping = false;
  std::thread writer;

  bool usable() const { return log != nullptr && options.enabled && !dir.empty(); }

  void noteFailure(const Error& err) {
    if (failing) return;
    failing = true;
    log->logWarnf("history write failed: dir={} err={} (printing goes on; recording resumes once the folder can "
                  "be written)",
                  dir, err);
  }

  void noteSuccess() {
    if (!failing) return;
    failing = false;
    log->logInfof("history write works again: dir={}", dir);
  }

  int64_t newKey() {
    int64_t key = std::max(nowMillis() * 1000, lastKey + 1);
    lastKey = key;
    return key;
  }

  // Opens the database and reads what the bounds and the resume need.
  Error openLocked() {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::New(fmt::format("create {}: {}", dir, ec.message()));
    const std::string path = dir + "/" + std::string(kDatabase);
    Error err = openDatabase(path);
    if (err.Is(ErrorKind::kInvalid)) {
      // A database that cannot be read must not stop the start: it is kept
      // aside for whoever wants to look, and recording starts afresh.
      const std::string aside = fmt::format("{}.damaged-{}", path, nowMillis());
      fs::rename(path, aside, ec);
      for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(path + std::string(suffix), ec);
      log->logWarnf("history database damaged, moved aside: path={} err={}", aside, err);
      err = openDatabase(path);
    }
    if (!err.ok()) {
      db.reset();
      return err;
    }
    if (Error e = payloads.Open(dir, std::clamp(options.maxBytes / 16, kMinSegmentBytes, kMaxSegmentBytes)); !e.ok()) {
      db.reset();
      return e;
    }
    evictLocked();
    // Segments no record refers to any more (deleted before a crash).
    payloads.DropBefore(index.empty() ? INT64_MAX : index.front().segment);
    std::erase_if(unfinished, [&](const Unfinished& u) { return IDKey(u.entry.id).value_or(0) <= deleteThrough; });
    return Error();
  }

  Error openDatabase(const std::string& path) {
    index.clear();
    printers.clear();
    bytes = 0;
    unfinished.clear();
    changes.clear();
    deleteThrough = deletedThrough = 0;
    Result<std::unique_ptr<sqlite::Db>> opened = sqlite::Db::Open(path);
    if (!opened) return opened.error();
    db = std::move(*opened);
    for (std::string_view sql : {std::string_view("PRAGMA journal_mode=WAL"), std::string_view("PRAGMA synchronous=NORMAL"),
                                 std::string_view("PRAGMA wal_autocheckpoint=0"), kSchema}) {
      if (Error err = db->Exec(sql); !err.ok()) return err;
    }
    Result<sqlite::Statement*> all =
        db->Prepare("SELECT id, time_ms, bytes, segment, printer, done, active_ms, entry FROM jobs ORDER BY id");
    if (!all) return all.error();
    sqlite::Statement& s = **all;
    std::vector<int64_t> damaged;
    for (;;) {
      Result<bool> row = s.Step();
      if (!row) return row.error();
      if (!*row) break;
      Item item{s.Int(0), s.Int(1), s.Int(2), s.Int(3), std::string(s.Text(4))};
      if (s.Int(5) == 0) {
        Result<Entry> e = DecodeEntry(s.Text(7));
        if (e && e->id == IDText(item.key)) {
          unfinished.push_back({std::move(*e), s.Int(6)});
        } else {
          damaged.push_back(item.key);
          log->logWarnf("history record damaged, skipped: id={} err={}", IDText(item.key),
                        e ? Error::New("id does not match") : e.error());
        }
      }
      bytes += item.bytes;
      ++printers[item.printer];
      lastKey = std::max(lastKey, item.key);
      index.push_back(std::move(item));
    }
    s.Reset();
    // A damaged record is not looked at again: it stays listed as it can be.
    for (int64_t key : damaged) {
      Result<sqlite::Statement*> close = db->Prepare("UPDATE jobs SET done = 1, status = ? WHERE id = ?");
      if (!close) return close.error();
      if (Error err = (*close)->Bind(1, static_cast<int64_t>(Status::kInterrupted)).Bind(2, key).Run(); !err.ok()) {
        return err;
      }
    }
    return Error();
  }

  // Opens the database again after a failure; true when it is open.
  bool ensureOpenLocked() {
    if (db) return true;
    if (Error err = openLocked(); !err.ok()) {
      noteFailure(err);
      return false;
    }
    noteSuccess();
    return true;
  }

  // Drops the oldest records until every bound holds; the store's thread
  // deletes them. A job still running may go too: its later changes find
  // no record and are dropped.
  void evictLocked() {
    const int64_t oldest = nowMillis() - options.maxAge.count();
    bool dropped = false;
    while (!index.empty() && (static_cast<int64_t>(index.size()) > options.maxEntries || bytes > options.maxBytes ||
                              index.front().timeMs < oldest)) {
      const Item& item = index.front();
      bytes -= item.bytes;
      if (auto it = printers.find(item.printer); it != printers.end() && --it->second == 0) printers.erase(it);
      deleteThrough = std::max(deleteThrough, item.key);
      index.pop_front();
      dropped = true;
    }
    if (dropped) wake.notify_all();
  }

  // Writes the queued changes and deletions in one transaction.
  void applyLocked() {
    if (changes.empty() && deleteThrough <= deletedThrough) return;
    if (!db) {
      changes.clear();
      return;
    }
    Error err = db->Exec("BEGIN");
    Result<sqlite::Statement*> update =
        db->Prepare("UPDATE jobs SET entry = ?, status = ?, done = ?, active_ms = ? WHERE id = ?");
    if (err.ok() && !update) err = update.error();
    for (auto it = changes.begin(); err.ok() && it != changes.end(); ++it) {
      err = (*update)->Bind(1, it->second.entry).Bind(2, it->second.status).Bind(3, it->second.done ? 1 : 0)
                .Bind(4, it->second.activeMs).Bind(5, it->first).Run();
    }
    changes.clear();
    if (err.ok() && deleteThrough > deletedThrough) {
      Result<sqlite::Statement*> del = db->Prepare("DELETE FROM jobs WHERE id <= ?");
      err = del ? (*del)->Bind(1, deleteThrough).Run() : del.error();
    }
    if (err.ok()) err = db->Exec("COMMIT");
    if (!err.ok()) {
      (void)db->Exec("ROLLBACK");  // nothing of the group is kept
      noteFailure(err);
      return;
    }
    noteSuccess();
    unsynced = true;
    if (deleteThrough > deletedThrough) {
      deletedThrough = deleteThrough;
      payloads.DropBefore(index.empty() ? INT64_MAX : index.front().segment);
    }
  }

  // The store's thread: writes queued changes as they come, in groups,
  // and flushes the files to disk once a second while anything was written.
  void run() {
    std::unique_lock lock(mu);
    auto lastSync = std::chrono::steady_clock::now();
    while (!stopping) {
      wake.wait_for(lock, kSyncEvery, [&] { return stopping || !changes.empty() || deleteThrough > deletedThrough; });
      applyLocked();
      if (!unsynced || std::chrono::steady_clock::now() - lastSync < kSyncEvery) continue;
      unsynced = false;
      lastSync = std::chrono::steady_clock::now();
      syncLocked(lock);
    }
  }

  // Flushes the payloads and the database's log to disk without holding
  // the lock (a flush may wait long on a busy disk), then copies the log
  // into the database once it has grown.
  void syncLocked(std::unique_lock<std::mutex>& lock) {
    if (!db) return;
    const std::string wal = dir + "/" + std::string(kDatabase) + "-wal";
    lock.unlock();
    Error err = payloads.Sync();
    if (err.ok()) err = file::SyncFile(wal);
    lock.lock();
    if (!err.ok() && !err.Is(ErrorKind::kNotFound)) noteFailure(err);
    if (db && db->WalFrames() >= kCheckpointFrames) {
      if (Error e = db->Checkpoint(false); !e.ok()) noteFailure(e);
    }
  }

  void stopLocked(std::unique_lock<std::mutex>& lock) {
    if (writer.joinable()) {
      stopping = true;
      wake.notify_all();
      std::thread t = std::move(writer);
      lock.unlock();
      t.join();
      lock.lock();
      stopping = false;
    }
    applyLocked();
    payloads.Close();
    if (db) (void)db->Checkpoint(true);  // a clean stop leaves no log behind
    db.reset();
  }
};

// ---------------------------------------------------------------------------
// Options

Options OptionsFromEnv(std::vector<std::string>& warnings) {
  Options o;
  Result<bool> on = env::OnOff("VARNEL_HISTORY", true);
  if (on) {
    o.enabled = *on;
  } else {
    warnings.push_back(fmt::format("history: ignoring VARNEL_HISTORY={}: {}", std::getenv("VARNEL_HISTORY"), on.error()));
  }
  struct Bound {
    const char* name;
    int64_t limit;
    int64_t* out;
    int64_t scale;
  };
  int64_t days = 0;
  int64_t mb = 0;
  const Bound bounds[] = {
      {"VARNEL_HISTORY_MAX_ENTRIES", kMaxEntriesLimit, &o.maxEntries, 1},
      {"VARNEL_HISTORY_MAX_MB", kMaxMBLimit, &mb, 1},
      {"VARNEL_HISTORY_MAX_DAYS", kMaxDaysLimit, &days, 1},
  };
  for (const Bound& b : bounds) {
    Result<int64_t> n = env::WholeNumber(b.name, 0, 1, b.limit);
    if (!n) {
      warnings.push_back(fmt::format("history: ignoring {}={}: {}", b.name, std::getenv(b.name), n.error()));
    } else if (*n != 0) {
      *b.out = *n * b.scale;
    }
  }
  if (mb != 0) o.maxBytes = mb * 1024 * 1024;
  if (days != 0) o.maxAge = std::chrono::hours(24 * days);
  return o;
}

std::string DirFor(const std::string& configPath) {
  fs::path dir = fs::path(configPath).parent_path();
  return (dir / "history").string();
}

// ---------------------------------------------------------------------------
// Recording

Recording::Recording(std::shared_ptr<Core> core, Entry entry)
    : core_(std::move(core)), id_(entry.id), entry_(std::move(entry)) {}

template <class F>
void Recording::update(F&& change) {
  if (!core_) return;
  std::scoped_lock lock(mu_);
  change(entry_);
  Change c{EncodeEntry(entry_), static_cast<int>(entry_.status()), entry_.done, nowMillis()};
  std::scoped_lock storeLock(core_->mu);
  if (!core_->usable() || !core_->db) return;
  if (std::optional<int64_t> key = IDKey(id_)) core_->changes[*key] = std::move(c);
  core_->wake.notify_all();
}

printer::JobObserver Recording::Observer() {
  // A recording that does nothing still hands out callable functions.
  std::shared_ptr<Recording> self = shared_from_this();
  printer::JobObserver o;
  o.onPages = [self](size_t pages) { self->update([&](Entry& e) { e.pages = static_cast<int64_t>(pages); }); };
  o.onPage = [self](size_t page, const Error& err) {
    self->update([&](Entry& e) {
      if (err.ok()) {
        ++e.pagesPrinted;
      } else {
        e.pagesLost.push_back({static_cast<int64_t>(page) + 1, err.message()});
      }
    });
  };
  o.onTelegram = [self](const Error& err) {
    self->update([&](Entry& e) {
      e.telegram = err.ok() ? kCopySent : kCopyFailed;
      e.telegramError = err.ok() ? "" : err.message();
    });
  };
  return o;
}

void Recording::Finish(const Error& err) {
  update([&](Entry& e) {
    e.done = true;
    if (!err.ok()) e.error = err.message();
  });
}

Entry Recording::Snapshot() {
  std::scoped_lock lock(mu_);
  return entry_;
}

// ---------------------------------------------------------------------------
// Store

Store::Store(RunLog& log) : core_(std::make_shared<Core>()) { core_->log = &log; }

Store::~Store() {
  std::unique_lock lock(core_->mu);
  core_->stopLocked(lock);
  // Recordings still held by running jobs keep the core; they stop writing.
  core_->log = nullptr;
}

void Store::Open(std::string dir, Options options) {
  std::unique_lock lock(core_->mu);
  Core& c = *core_;
  c.stopLocked(lock);
  c.dir = std::move(dir);
  c.options = options;
  c.failing = false;
  c.index.clear();
  c.unfinished.clear();
  if (!c.usable()) return;
  if (!c.ensureOpenLocked()) return;
  c.writer = std::thread([core = core_] { core->run(); });
}

void Store::OpenFromEnv(const std::string& configPath) {
  std::vector<std::string> warnings;
  Options options = OptionsFromEnv(warnings);
  {
    std::scoped_lock lock(core_->mu);
    for (const std::string& w : warnings) core_->log->logWarnf("{}", w);
  }
  Open(DirFor(configPath), options);
}

bool Store::Enabled() {
  std::scoped_lock lock(core_->mu);
  return core_->usable();
}

std::shared_ptr<Recording> Store::Begin(Entry entry, std::shared_ptr<const raster::RasterImage> img) {
  if (!Enabled()) return std::make_shared<Recording>(nullptr, std::move(entry));
  // Packed outside the lock: it is most of the work.
  std::string packed = img ? PackImage(*img) : std::string();
  int kind = packed.empty() ? kNoPayload : kImagePayload;
  return begin(std::move(entry), std::move(packed), kind);
}

std::shared_ptr<Recording> Store::BeginProgram(Entry entry, std::string_view program) {
  if (!Enabled()) return std::make_shared<Recording>(nullptr, std::move(entry));
  return begin(std::move(entry), std::string(program), program.empty() ? kNoPayload : kProgramPayload);
}

std::shared_ptr<Recording> Store::begin(Entry entry, std::string payload, int payloadKind) {
  Core& c = *core_;
  std::scoped_lock lock(c.mu);
  auto off = [&] { return std::make_shared<Recording>(nullptr, std::move(entry)); };
  if (!c.usable() || !c.ensureOpenLocked()) return off();
  const int64_t key = c.newKey();
  entry.id = IDText(key);
  if (entry.timeMs == 0) entry.timeMs = nowMillis();
  const std::string json = EncodeEntry(entry);
  const int64_t bytes = (payload.empty() ? 0 : PayloadLog::FrameBytes(static_cast<int64_t>(payload.size()))) +
                        static_cast<int64_t>(json.size()) + kRowOverhead;
  if (bytes > c.options.maxBytes) {
    // Kept, it would push every other entry out and then itself: it is
    // left out instead, and the others stay.
    c.log->logWarnf("history entry not recorded: id={} bytes={} larger than the history's bound max_bytes={}",
                    entry.id, bytes, c.options.maxBytes);
    return off();
  }
  PayloadRef ref;
  if (!payload.empty()) {
    Result<PayloadRef> appended = c.payloads.Append(key, payload);
    if (!appended) {
      c.noteFailure(appended.error());
      return off();
    }
    ref = *appended;
  }
  Result<sqlite::Statement*> insert = c.db->Prepare(
      "INSERT INTO jobs (id, time_ms, active_ms, printer, status, done, bytes, payload, segment, offset, length, "
      "entry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Error err = insert ? (*insert)
                           ->Bind(1, key)
                           .Bind(2, entry.timeMs)
                           .Bind(3, nowMillis())
                           .Bind(4, entry.printer)
                           .Bind(5, static_cast<int64_t>(entry.status()))
                           .Bind(6, entry.done ? 1 : 0)
                           .Bind(7, bytes)
                           .Bind(8, payloadKind)
                           .Bind(9, ref.segment)
                           .Bind(10, ref.offset)
                           .Bind(11, ref.length)
                           .Bind(12, json)
                           .Run()
                     : insert.error();
  if (!err.ok()) {
    c.noteFailure(err);
    return off();
  }
  c.noteSuccess();
  c.unsynced = true;
  c.index.push_back(Item{key, entry.timeMs, bytes, ref.segment, entry.printer});
  c.bytes += bytes;
  ++c.printers[entry.printer];
  c.evictLocked();
  return std::make_shared<Recording>(core_, std::move(entry));
}

std::vector<Unfinished> Store::TakeUnfinished() {
  std::scoped_lock lock(core_->mu);
  return std::exchange(core_->unfinished, {});
}

void Store::Rewrite(const Entry& entry) {
  std::optional<int64_t> key = IDKey(entry.id);
  if (!key) return;
  std::scoped_lock lock(core_->mu);
  if (!core_->usable() || !core_->db) return;
  core_->changes[*key] = Change{EncodeEntry(entry), static_cast<int>(entry.status()), entry.done, nowMillis()};
  core_->wake.notify_all();
}

void Store::Flush() {
  std::scoped_lock lock(core_->mu);
  core_->applyLocked();
}

Listing Store::List(const Query& query) {
  Listing out;
  Core& c = *core_;
  std::scoped_lock lock(c.mu);
  if (!c.usable() || !c.db) return out;
  c.applyLocked();
  for (const auto& [name, count] : c.printers) {
    if (!name.empty()) out.printers.push_back(name);
  }
  std::string sql = "SELECT id, entry FROM jobs WHERE id < ?";
  if (!query.printer.empty()) sql += " AND printer = ?";
  if (query.status) sql += " AND status = ?";
  sql += " ORDER BY id DESC LIMIT ?";
  Result<sqlite::Statement*> stmt = c.db->Prepare(sql);
  if (!stmt) {
    c.noteFailure(stmt.error());
    return out;
  }
  sqlite::Statement& s = **stmt;
  int at = 1;
  s.Bind(at++, query.before.empty() ? INT64_MAX : IDKey(query.before).value_or(0));
  if (!query.printer.empty()) s.Bind(at++, query.printer);
  if (query.status) s.Bind(at++, static_cast<int64_t>(*query.status));
  s.Bind(at, static_cast<int64_t>(query.limit) + 1);
  for (size_t n = 0;; ++n) {
    Result<bool> row = s.Step();
    if (!row || !*row) break;
    if (n == query.limit) {
      out.next = out.entries.empty() ? IDText(s.Int(0)) : out.entries.back().id;
      break;
    }
    // A record that cannot be read is left out of the page.
    if (Result<Entry> e = DecodeEntry(s.Text(1))) out.entries.push_back(std::move(*e));
  }
  s.Reset();
  return out;
}

Result<Entry> Store::Get(std::string_view id) {
  std::optional<int64_t> key = IDKey(id);
  Core& c = *core_;
  std::scoped_lock lock(c.mu);
  if (!key || !c.usable() || !c.db) return Fail(notFound(id));
  c.applyLocked();
  Result<sqlite::Statement*> stmt = c.db->Prepare("SELECT entry FROM jobs WHERE id = ?");
  if (!stmt) return Fail(stmt.error());
  sqlite::Statement& s = (*stmt)->Bind(1, *key);
  Result<bool> row = s.Step();
  Result<Entry> out = !row ? Result<Entry>(Fail(row.error())) : !*row ? Result<Entry>(Fail(notFound(id))) : DecodeEntry(s.Text(0));
  s.Reset();
  return out;
}

Result<std::string> Store::payload(std::string_view id, int payloadKind) {
  std::optional<int64_t> key = IDKey(id);
  Core& c = *core_;
  PayloadRef ref;
  {
    std::scoped_lock lock(c.mu);
    if (!key || !c.usable() || !c.db) return Fail(notFound(id));
    Result<sqlite::Statement*> stmt = c.db->Prepare("SELECT payload, segment, offset, length FROM jobs WHERE id = ?");
    if (!stmt) return Fail(stmt.error());
    sqlite::Statement& s = (*stmt)->Bind(1, *key);
    Result<bool> row = s.Step();
    bool found = row && *row && s.Int(0) == payloadKind;
    if (found) ref = PayloadRef{s.Int(1), s.Int(2), s.Int(3)};
    s.Reset();
    if (!row) return Fail(row.error());
    if (!found) return Fail(notFound(id));
  }
  // Read outside the lock: the files are only appended to.
  return c.payloads.Read(*key, ref);
}

Result<raster::RasterImagePtr> Store::Image(std::string_view id) {
  Result<std::string> packed = payload(id, kImagePayload);
  if (!packed) return Fail(packed.error());
  return UnpackImage(*packed);
}

Result<std::string> Store::Program(std::string_view id) { return payload(id, kProgramPayload); }

}  // namespace varnel::history
