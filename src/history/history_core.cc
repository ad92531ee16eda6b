#include "history/history_core.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/append_file.h"
#include "base/file.h"
#include "base/runlog.h"
#include "history/schema.h"

namespace varnel::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDatabase = "jobs.db";
// Segments are small beside the byte bound, so deleting one whole drops
// little more than the bound asks.
constexpr int64_t kMinSegmentBytes = 64 * 1024;
constexpr int64_t kMaxSegmentBytes = 16 * 1024 * 1024;
// The files reach the disk at least this often while jobs write.
constexpr auto kSyncEvery = std::chrono::seconds(1);
// Payloads appended are sent on their way to the disk this often, in
// pieces, rather than all at the next sync.
constexpr auto kWritebackEvery = std::chrono::milliseconds(100);
// The log is copied into the database once it holds this many pages.
constexpr int kCheckpointFrames = 1000;
// Changes are gathered this long before they are written, so that busy
// times write many jobs' changes in one transaction. A page confirmed
// within this time before a crash is printed again when its job resumes.
constexpr auto kGroupDelay = std::chrono::milliseconds(5);
// While the folder cannot be written, opening it for writing is tried
// again this often, at a new record.
constexpr int64_t kWritableRetryMs = 30'000;

}  // namespace

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error NotFound(std::string_view id) {
  return Error::New(ErrorKind::kNotFound, fmt::format("history entry {} not found", id));
}

bool Core::usable() const {
  return log != nullptr && options.enabled && !dir.empty();
}

void Core::noteFailure(const Error& err) {
  if (failing) return;
  failing = true;
  log->logWarnf("history write failed: dir={} err={} (printing goes on; recording resumes once the folder can "
                "be written)",
                dir, err);
}

void Core::noteSuccess() {
  if (!failing) return;
  failing = false;
  log->logInfof("history write works again: dir={}", dir);
}

int64_t Core::newKey() {
  int64_t key = std::max(NowMillis() * 1000, lastKey + 1);
  lastKey = key;
  return key;
}

// Opens the database and reads what the bounds and the resume need.
Error Core::openLocked() {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New(fmt::format("create {}: {}", dir, ec.message()));
  const std::string path = dir + "/" + std::string(kDatabase);
  readOnly = false;
  Error err = openDatabase(path, false);
  if (err.Is(ErrorKind::kInvalid)) {
    // A database that cannot be read must not stop the start: it is kept
    // aside for whoever wants to look, and recording starts afresh.
    const std::string aside = fmt::format("{}.damaged-{}", path, NowMillis());
    fs::rename(path, aside, ec);
    for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(path + std::string(suffix), ec);
    log->logWarnf("history database damaged, moved aside: path={} err={}", aside, err);
    err = openDatabase(path, false);
  }
  if (!err.ok()) {
    db.reset();
    // Records that cannot be written are still read: the jobs they hold
    // are listed and named instead of vanishing from view.
    if (openDatabase(path, true).ok() && payloads.Open(dir, kMinSegmentBytes).ok()) {
      readOnly = true;
      writableTryMs = NowMillis() + kWritableRetryMs;
    } else {
      db.reset();
    }
    return err;
  }
  if (Error e = payloads.Open(dir, std::clamp(options.maxBytes / 16, kMinSegmentBytes, kMaxSegmentBytes)); !e.ok()) {
    db.reset();
    return e;
  }
  importEntryFilesLocked();
  evictLocked();
  // Segments no record refers to any more (deleted before a crash).
  payloads.DropBefore(index.empty() ? INT64_MAX : index.front().segment);
  payloads.RemoveDropped();
  std::erase_if(unfinished, [&](const Unfinished& u) { return IDKey(u.entry.id).value_or(0) <= deleteThrough; });
  return Error();
}

Error Core::openDatabase(const std::string& path, bool readOnly) {
  index.clear();
  printers.clear();
  bytes = 0;
  unfinished.clear();
  changes.clear();
  deleteThrough = deletedThrough = 0;
  Result<std::unique_ptr<sqlite::Db>> opened = readOnly ? sqlite::Db::OpenReadOnly(path) : sqlite::Db::Open(path);
  if (!opened) return opened.error();
  db = std::move(*opened);
  // The store's one connection is the only user of the file: exclusive
  // locking spares a lock call per transaction and the shared-memory index.
  for (std::string_view sql :
       {std::string_view("PRAGMA locking_mode=EXCLUSIVE"), std::string_view("PRAGMA journal_mode=WAL"),
        std::string_view("PRAGMA synchronous=NORMAL"), std::string_view("PRAGMA wal_autocheckpoint=0")}) {
    if (readOnly) break;
    if (Error err = db->Exec(sql); !err.ok()) return err;
  }
  // Records that cannot be written are read in the layout they have.
  if (Error err = readOnly ? CheckSchemaReadable(*db) : MigrateSchema(*db); !err.ok()) return err;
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
  for (int64_t key : readOnly ? std::vector<int64_t>() : damaged) {
    Result<sqlite::Statement*> close = db->Prepare("UPDATE jobs SET done = 1, status = ? WHERE id = ?");
    if (!close) return close.error();
    if (Error err = (*close)->Bind(1, static_cast<int64_t>(Status::kInterrupted)).Bind(2, key).Run(); !err.ok()) {
      return err;
    }
  }
  return Error();
}

// Opens the database again after a failure; true when it is open.
Error Core::insertLocked(int64_t key, const Entry& entry, const std::string& json,
                         std::span<const std::string_view> payload, int payloadKind) {
  int64_t payloadBytes = 0;
  for (std::string_view p : payload) payloadBytes += static_cast<int64_t>(p.size());
  const int64_t recordBytes = (payload.empty() ? 0 : PayloadLog::FrameBytes(payloadBytes)) +
                              static_cast<int64_t>(json.size()) + kRowOverhead;
  if (recordBytes > options.maxBytes) {
    return Error::New(ErrorKind::kInvalid, fmt::format("bytes={} larger than the history's bound max_bytes={}",
                                                       recordBytes, options.maxBytes));
  }
  PayloadRef ref;
  if (!payload.empty()) {
    Result<PayloadRef> appended = payloads.Append(key, payload);
    if (!appended) return appended.error();
    ref = *appended;
  }
  Result<sqlite::Statement*> insert = db->Prepare(
      "INSERT INTO jobs (id, time_ms, active_ms, printer, status, done, bytes, payload, segment, offset, length, "
      "entry, kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return insert.error();
  Error err = (*insert)
                  ->Bind(1, key)
                  .Bind(2, entry.timeMs)
                  .Bind(3, NowMillis())
                  .Bind(4, entry.printer)
                  .Bind(5, static_cast<int64_t>(entry.status()))
                  .Bind(6, entry.done ? 1 : 0)
                  .Bind(7, recordBytes)
                  .Bind(8, payloadKind)
                  .Bind(9, ref.segment)
                  .Bind(10, ref.offset)
                  .Bind(11, ref.length)
                  .Bind(12, json)
                  .Bind(13, entry.kind)
                  .Run();
  if (!err.ok()) return err;
  unsynced = true;
  auto at = std::upper_bound(index.begin(), index.end(), key, [](int64_t k, const Item& i) { return k < i.key; });
  index.insert(at, Item{key, entry.timeMs, recordBytes, ref.segment, entry.printer});
  bytes += recordBytes;
  ++printers[entry.printer];
  lastKey = std::max(lastKey, key);
  evictLocked();
  return Error();
}

void Core::importEntryFilesLocked() {
  constexpr std::string_view kEntrySuffix = ".entry";
  constexpr std::string_view kEntryMagic = "VRH1";
  constexpr size_t kEntryHeader = 8;
  std::error_code ec;
  std::vector<fs::path> files;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kEntrySuffix) && IsValidID(std::string_view(name).substr(0, name.size() - kEntrySuffix.size()))) {
      files.push_back(it->path());
    } else if (name.starts_with(".") && name.ends_with(".tmp")) {
      leftovers.push_back(it->path());  // one of their writes, cut off
    }
  }
  if (files.empty() && leftovers.empty()) return;
  std::sort(files.begin(), files.end());
  size_t moved = 0, unreadable = 0;
  for (const fs::path& f : files) {
    Result<std::string> whole = file::ReadFile(f.string());
    Result<Entry> e = Fail(Error::New(ErrorKind::kInvalid, "not an entry file"));
    size_t jsonLength = 0;
    if (whole && whole->size() >= kEntryHeader && whole->starts_with(kEntryMagic)) {
      for (size_t i = 4; i-- > 0;) jsonLength = (jsonLength << 8) | static_cast<uint8_t>((*whole)[4 + i]);
      if (jsonLength <= whole->size() - kEntryHeader) {
        e = DecodeEntry(std::string_view(*whole).substr(kEntryHeader, jsonLength));
      }
    }
    std::optional<int64_t> key = e ? IDKey(e->id) : std::nullopt;
    if (!key || e->id + std::string(kEntrySuffix) != f.filename().string()) {
      ++unreadable;
    } else {
      // A job their version left running is too old to take up.
      if (!e->done) {
        e->done = true;
        e->interrupted = true;
      }
      // Their image section is the payload's image form.
      const std::string_view image = std::string_view(*whole).substr(kEntryHeader + jsonLength);
      const std::string_view parts[] = {image};
      std::span<const std::string_view> payload = image.empty() ? std::span<const std::string_view>() : parts;
      Error err = insertLocked(*key, *e, EncodeEntry(*e), payload, image.empty() ? kNoPayload : kImagePayload);
      if (!err.ok() && !err.Is(ErrorKind::kInvalid)) {
        noteFailure(err);
        return;  // the files stay for the next start
      }
      ++moved;
    }
    fs::remove(f, ec);
  }
  for (const fs::path& f : leftovers) fs::remove(f, ec);
  log->logInfof("history entries moved into the job records: dir={} moved={} unreadable={}", dir, moved, unreadable);
}

bool Core::ensureOpenLocked() {
  if (db && !readOnly) return true;
  if (db && NowMillis() < writableTryMs) return false;
  if (Error err = openLocked(); !err.ok()) {
    const bool first = !failing;
    noteFailure(err);
    if (first && readOnly) {
      log->logWarnf("history opened read-only: dir={} unfinished={} (its jobs are listed, none is printed)", dir,
                    unfinished.size());
    }
    return false;
  }
  noteSuccess();
  return true;
}

void Core::evictLocked() {
  const int64_t oldest = NowMillis() - options.maxAge.count();
  const bool idle = changes.empty() && deleteThrough <= deletedThrough;
  bool dropped = false;
  // Records are deleted as a range of the oldest keys, so a kept record
  // keeps the younger ones too until its image has been read back.
  while (!index.empty() && !kept.contains(index.front().key) &&
         (static_cast<int64_t>(index.size()) > options.maxEntries || bytes > options.maxBytes ||
          index.front().timeMs < oldest)) {
    const Item& item = index.front();
    bytes -= item.bytes;
    if (auto it = printers.find(item.printer); it != printers.end() && --it->second == 0) printers.erase(it);
    deleteThrough = std::max(deleteThrough, item.key);
    index.pop_front();
    dropped = true;
  }
  if (dropped && idle) wake.notify_all();
}

// Writes the queued changes and deletions in one transaction.
Error Core::applyLocked() {
  if (changes.empty() && deleteThrough <= deletedThrough) return Error();
  if (!db || readOnly) {
    changes.clear();
    return Error::New(fmt::format("history cannot be written: dir={}", dir));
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
    return err;
  }
  // Only a new record (Begin) says writes work again: on a disk that is
  // nearly full small changes may pass while records do not, and the log
  // would swing back and forth.
  unsynced = true;
  if (deleteThrough > deletedThrough) {
    deletedThrough = deleteThrough;
    payloads.DropBefore(index.empty() ? INT64_MAX : index.front().segment);
  }
  return Error();
}

// The store's thread: writes queued changes as they come, in groups,
// and flushes the files to disk once a second while anything was written.
void Core::run() {
  std::unique_lock lock(mu);
  auto lastSync = std::chrono::steady_clock::now();
  auto lastKick = lastSync;
  while (!stopping) {
    auto pending = [&] { return !changes.empty() || deleteThrough > deletedThrough; };
    if (wake.wait_for(lock, kSyncEvery, [&] { return stopping || pending(); }) && !stopping) {
      wake.wait_for(lock, kGroupDelay, [&] { return stopping; });
    }
    // A failure is logged; the changes of the group are lost, and the
    // jobs go on.
    (void)applyLocked();
    // Segments the group let go of are deleted without the lock, and the
    // payloads appended since are sent on their way to the disk.
    lock.unlock();
    payloads.RemoveDropped();
    if (std::chrono::steady_clock::now() - lastKick >= kWritebackEvery) {
      lastKick = std::chrono::steady_clock::now();
      payloads.StartWriteback();
    }
    lock.lock();
    if (!unsynced || std::chrono::steady_clock::now() - lastSync < kSyncEvery) continue;
    unsynced = false;
    lastSync = std::chrono::steady_clock::now();
    syncLocked(lock);
  }
}

// Flushes the payloads and the database's log to disk without holding
// the lock (a flush may wait long on a busy disk), then copies the log
// into the database once it has grown.
void Core::syncLocked(std::unique_lock<std::mutex>& lock) {
  if (!db || readOnly) return;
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

void Core::stopLocked(std::unique_lock<std::mutex>& lock) {
  if (writer.joinable()) {
    stopping = true;
    wake.notify_all();
    std::thread t = std::move(writer);
    lock.unlock();
    t.join();
    lock.lock();
    stopping = false;
  }
  (void)applyLocked();  // a failure is logged
  payloads.Close();
  if (db && !readOnly) (void)db->Checkpoint(true);  // a clean stop leaves no log behind
  db.reset();
  readOnly = false;
}
}  // namespace varnel::history
