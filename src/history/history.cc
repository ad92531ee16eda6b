#include "history/history.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/runlog.h"
#include "base/settings.h"
#include "history/history_core.h"
#include "history/history_image.h"
#include "raster/raster_image.h"

namespace varnel::history {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Options

Options OptionsFromEnv(std::vector<std::string>& warnings) {
  Options o;
  Result<bool> on = env::OnOff(settings::kHistory, true);
  if (on) {
    o.enabled = *on;
  } else {
    warnings.push_back(
        fmt::format("history: ignoring {}={}: {}", settings::kHistory.name, env::Text(settings::kHistory), on.error()));
  }
  // A value that cannot be used keeps the default; the table's bounds keep
  // the arithmetic below from overflowing.
  auto number = [&](const settings::Setting& s) {
    Result<int64_t> n = env::WholeNumber(s);
    if (n) return *n;
    warnings.push_back(fmt::format("history: ignoring {}={}: {}", s.name, env::Text(s), n.error()));
    return s.fallback;
  };
  o.maxEntries = number(settings::kHistoryMaxEntries);
  o.maxBytes = number(settings::kHistoryMaxMB) * 1024 * 1024;
  o.maxAge = std::chrono::hours(24 * number(settings::kHistoryMaxDays));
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
void Recording::update(F&& change, bool now) {
  if (!core_) return;
  std::scoped_lock lock(mu_);
  change(entry_);
  Change c{EncodeEntry(entry_), static_cast<int>(entry_.status()), entry_.done, NowMillis()};
  std::scoped_lock storeLock(core_->mu);
  if (!core_->usable() || !core_->db) return;
  // The store's thread wakes for the first change of a group only.
  if (core_->changes.empty() && !now) core_->wake.notify_all();
  if (std::optional<int64_t> key = IDKey(id_)) core_->changes[*key] = std::move(c);
  if (now) (void)core_->applyLocked();  // a failure is logged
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
      e.attempts = 0;  // the job got on: a crash loop is counted from here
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

void Recording::Replied() {
  update([](Entry& e) { e.awaitingReply = false; }, true);
}

void Recording::Moved(const std::string& to, std::string_view reason) {
  update(
      [&](Entry& e) {
        e.movedTo = to;
        e.moveReason = reason;
        e.pages = -1;
        e.pagesPrinted = 0;
        e.pagesLost.clear();
      },
      true);
}

Recording::~Recording() { releaseImage(); }

bool Recording::KeepImage() {
  std::optional<int64_t> key = IDKey(id_);
  if (!core_ || !key) return false;
  std::scoped_lock lock(mu_);
  std::scoped_lock storeLock(core_->mu);
  // A record the bounds have dropped already has no image left to read.
  const bool kept = core_->usable() && core_->db && !core_->readOnly &&
                    std::ranges::binary_search(core_->index, *key, {}, &Item::key);
  if (kept) core_->kept.insert(*key);
  keptImage_ = kept;
  return kept;
}

Result<raster::RasterImagePtr> Recording::TakeImage() {
  if (!core_) return Fail(NotFound(id_));
  Result<std::string> packed = ReadPayload(*core_, id_, kImagePayload);
  releaseImage();
  if (!packed) return Fail(packed.error());
  return UnpackImage(*packed);
}

void Recording::releaseImage() {
  std::scoped_lock lock(mu_);
  if (!keptImage_) return;
  keptImage_ = false;
  std::scoped_lock storeLock(core_->mu);
  if (std::optional<int64_t> key = IDKey(id_)) core_->kept.erase(*key);
  // The bounds may have waited for this record.
  if (core_->usable()) core_->evictLocked();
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
  if (c.db && !c.readOnly && dir == c.dir && options.enabled) {
    // A second start of the same service: the records are open already,
    // and jobs still running here are not the earlier run's.
    c.options = options;
    c.evictLocked();
    return;
  }
  c.stopLocked(lock);
  c.dir = std::move(dir);
  c.options = options;
  c.failing = false;
  c.index.clear();
  c.kept.clear();
  c.unfinished.clear();
  if (!c.usable()) return;
  // The thread also runs while the folder cannot be written, for the
  // records of the jobs that come once it can.
  c.ensureOpenLocked();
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

std::optional<StoreSize> Store::Size() {
  std::scoped_lock lock(core_->mu);
  if (!core_->usable()) return std::nullopt;
  return StoreSize{static_cast<int64_t>(core_->index.size()), core_->bytes};
}

bool Store::ReadOnly() {
  std::scoped_lock lock(core_->mu);
  return core_->usable() && core_->db && core_->readOnly;
}

std::shared_ptr<Recording> Store::Begin(Entry entry, std::shared_ptr<const raster::RasterImage> img) {
  if (!Enabled()) return std::make_shared<Recording>(nullptr, std::move(entry));
  // Packed outside the lock: the pass over the rows is most of the work.
  const std::string packed = img ? PackImage(*img) : std::string();
  const std::string_view parts[] = {packed};
  return begin(std::move(entry), packed.empty() ? std::span<const std::string_view>() : parts,
               packed.empty() ? kNoPayload : kImagePayload);
}

std::shared_ptr<Recording> Store::BeginProgram(Entry entry, std::string_view program) {
  if (!Enabled()) return std::make_shared<Recording>(nullptr, std::move(entry));
  const std::string_view parts[] = {program};
  return begin(std::move(entry), program.empty() ? std::span<const std::string_view>() : parts,
               program.empty() ? kNoPayload : kProgramPayload);
}

std::shared_ptr<Recording> Store::begin(Entry entry, std::span<const std::string_view> payload, int payloadKind) {
  Core& c = *core_;
  std::scoped_lock lock(c.mu);
  auto off = [&] { return std::make_shared<Recording>(nullptr, std::move(entry)); };
  if (!c.usable() || !c.ensureOpenLocked()) return off();
  const int64_t key = c.newKey();
  entry.id = IDText(key);
  if (entry.timeMs == 0) entry.timeMs = NowMillis();
  const std::string json = EncodeEntry(entry);
  if (Error err = c.insertLocked(key, entry, json, payload, payloadKind); !err.ok()) {
    if (err.Is(ErrorKind::kInvalid)) {
      // Kept, it would push every other entry out and then itself: it is
      // left out instead, and the others stay.
      c.log->logWarnf("history entry not recorded: id={} {}", entry.id, err);
    } else {
      c.noteFailure(err);
    }
    return off();
  }
  c.noteSuccess();
  return std::make_shared<Recording>(core_, std::move(entry));
}

std::vector<Unfinished> Store::TakeUnfinished() {
  std::scoped_lock lock(core_->mu);
  return std::exchange(core_->unfinished, {});
}

Error Store::Rewrite(const Entry& entry) {
  std::optional<int64_t> key = IDKey(entry.id);
  if (!key) return NotFound(entry.id);
  std::scoped_lock lock(core_->mu);
  if (!core_->usable()) return Error::New("history is off");
  core_->changes[*key] = Change{EncodeEntry(entry), static_cast<int>(entry.status()), entry.done, NowMillis()};
  return core_->applyLocked();
}

void Store::Flush() {
  {
    std::scoped_lock lock(core_->mu);
    (void)core_->applyLocked();  // a failure is logged
  }
  core_->payloads.RemoveDropped();
}

namespace {

// The listing of `query` from what is written, under c.mu, of a usable
// store with its database open.
Listing listLocked(Core& c, const Query& query) {
  Listing out;
  for (const auto& [name, count] : c.printers) {
    if (!name.empty()) out.printers.push_back(name);
  }
  // The entries are sent as they are stored, which is what EncodeEntry
  // writes: decoding and encoding them again was most of a listing's work,
  // done under the lock that every new record takes. A store that cannot
  // be written may be of an earlier layout, whose entries lack keys: those
  // are written anew. Only this program writes them, whole in one
  // statement; one cut short (by damage to the file) is left out.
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
  int64_t last = 0;  // the key of the last entry listed
  for (size_t n = 0;; ++n) {
    Result<bool> row = s.Step();
    if (!row || !*row) break;
    if (n == query.limit) {
      out.next = IDText(out.entries.empty() ? s.Int(0) : last);
      break;
    }
    // A record that cannot be read is left out of the page.
    const std::string_view text = s.Text(1);
    if (c.readOnly) {
      Result<Entry> e = DecodeEntry(text);
      if (!e) continue;
      out.entries.push_back(EncodeEntry(*e));
    } else if (text.starts_with('{') && text.ends_with('}')) {
      out.entries.emplace_back(text);
    } else {
      continue;
    }
    last = s.Int(0);
  }
  s.Reset();
  return out;
}

}  // namespace

Listing Store::List(const Query& query) {
  Core& c = *core_;
  std::scoped_lock lock(c.mu);
  if (!c.usable() || !c.db) return Listing{};
  (void)c.applyLocked();  // a failure is logged; the listing shows what is written
  return listLocked(c, query);
}

std::optional<Listing> Store::TryList(const Query& query) {
  Core& c = *core_;
  std::unique_lock lock(c.mu, std::try_to_lock);
  if (!lock.owns_lock() || !c.changes.empty() || c.deleteThrough > c.deletedThrough) return std::nullopt;
  if (!c.usable() || !c.db) return Listing{};
  return listLocked(c, query);
}

Result<Entry> Store::Get(std::string_view id) {
  std::optional<int64_t> key = IDKey(id);
  Core& c = *core_;
  std::scoped_lock lock(c.mu);
  if (!key || !c.usable() || !c.db) return Fail(NotFound(id));
  (void)c.applyLocked();  // a failure is logged; the entry is read as written
  Result<sqlite::Statement*> stmt = c.db->Prepare("SELECT entry FROM jobs WHERE id = ?");
  if (!stmt) return Fail(stmt.error());
  sqlite::Statement& s = (*stmt)->Bind(1, *key);
  Result<bool> row = s.Step();
  Result<Entry> out = !row ? Result<Entry>(Fail(row.error())) : !*row ? Result<Entry>(Fail(NotFound(id))) : DecodeEntry(s.Text(0));
  s.Reset();
  return out;
}

Result<std::string> ReadPayload(Core& c, std::string_view id, int payloadKind) {
  std::optional<int64_t> key = IDKey(id);
  PayloadRef ref;
  {
    std::scoped_lock lock(c.mu);
    if (!key || !c.usable() || !c.db) return Fail(NotFound(id));
    Result<sqlite::Statement*> stmt = c.db->Prepare("SELECT payload, segment, offset, length FROM jobs WHERE id = ?");
    if (!stmt) return Fail(stmt.error());
    sqlite::Statement& s = (*stmt)->Bind(1, *key);
    Result<bool> row = s.Step();
    bool found = row && *row && s.Int(0) == payloadKind;
    if (found) ref = PayloadRef{s.Int(1), s.Int(2), s.Int(3)};
    s.Reset();
    if (!row) return Fail(row.error());
    if (!found) return Fail(NotFound(id));
  }
  // Read outside the lock: the files are only appended to.
  return c.payloads.Read(*key, ref);
}

Result<std::string> Store::payload(std::string_view id, int payloadKind) { return ReadPayload(*core_, id, payloadKind); }

Result<raster::RasterImagePtr> Store::Image(std::string_view id) {
  Result<std::string> packed = payload(id, kImagePayload);
  if (!packed) return Fail(packed.error());
  return UnpackImage(*packed);
}

Result<std::string> Store::Program(std::string_view id) { return payload(id, kProgramPayload); }

}  // namespace varnel::history
