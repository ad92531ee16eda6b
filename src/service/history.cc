#include "service/history.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "raster/raster_image.h"
#include "service/runlog.h"

namespace varnel::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJSONSuffix = ".json";
constexpr std::string_view kBitsSuffix = ".bits";
constexpr std::string_view kTempSuffix = ".tmp";
// "<13 digits of Unix milliseconds>-<3 digits of sequence>".
constexpr size_t kMillisDigits = 13;
constexpr size_t kIDLength = kMillisDigits + 4;
constexpr int kMaxSequence = 999;
// Disk space is handed out in blocks; counting whole blocks keeps the byte
// bound close to what the folder really takes.
constexpr int64_t kDiskBlock = 4096;
// The image file: magic, then width and height as 32-bit little-endian.
constexpr std::string_view kBitsMagic = "VRB1";
constexpr size_t kBitsHeader = 12;
constexpr int64_t kMaxDimension = int64_t{1} << 30;
// Bounds on what the environment may ask for, so no arithmetic overflows.
constexpr int64_t kMaxEntriesLimit = 10'000'000;
constexpr int64_t kMaxMBLimit = 16 * 1024 * 1024;  // 16 TiB
constexpr int64_t kMaxDaysLimit = 36'500;
constexpr std::string_view kInterrupted = "interrupted: the service stopped before the job ended";

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t diskBytes(int64_t size) { return (size + kDiskBlock - 1) / kDiskBlock * kDiskBlock; }

bool isLabelKind(std::string_view kind) { return kind == kLabel01 || kind == kLabel02; }

std::string bitsHeader(const raster::RasterImage& img) {
  std::string header(kBitsHeader, '\0');
  std::copy(kBitsMagic.begin(), kBitsMagic.end(), header.begin());
  auto put32 = [&](size_t at, int64_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(4, img.Width);
  put32(8, img.DataRows());
  return header;
}

Result<raster::RasterImagePtr> imageFromBits(std::string_view bits) {
  if (bits.size() < kBitsHeader || bits.substr(0, 4) != kBitsMagic) {
    return Fail(Error::New(ErrorKind::kInvalid, "history image: bad header"));
  }
  auto get32 = [&](size_t at) {
    int64_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bits[at + i]);
    return v;
  };
  auto img = std::make_shared<raster::RasterImage>();
  img->Width = get32(4);
  img->Height = get32(8);
  if (img->Width <= 0 || img->Width % 8 != 0 || img->Width > kMaxDimension || img->Height > kMaxDimension ||
      static_cast<int64_t>(bits.size() - kBitsHeader) != img->Width / 8 * img->Height) {
    return Fail(Error::New(ErrorKind::kInvalid, "history image: size does not match its rows"));
  }
  img->Content.assign(bits.begin() + kBitsHeader, bits.end());
  return img;
}

Result<int64_t> parsePositive(std::string_view text, int64_t limit) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1 || v > limit) {
    return Fail(Error::New(ErrorKind::kInvalid, "not a whole number from 1 to " + std::to_string(limit)));
  }
  return v;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void appendCompact(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      out.append(buf, ec == std::errc() ? end : buf);
      break;
    }
    case boost::json::kind::string: json::AppendQuoted(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const boost::json::value& e : v.get_array()) {
        if (!std::exchange(first, false)) out += ',';
        appendCompact(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!std::exchange(first, false)) out += ',';
        json::AppendQuoted(out, member.key());
        out += ':';
        appendCompact(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

Result<std::string> CompactJSON(std::string_view text) {
  Result<boost::json::value> v = json::DecodeFirst(text);
  if (!v) return Fail(v.error());
  std::string out;
  appendCompact(out, *v);
  return out;
}

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kPending: return "pending";
    case Status::kPrinted: return "printed";
    case Status::kPartial: return "partial";
    case Status::kFailed: return "failed";
  }
  return "pending";
}

std::optional<Status> ParseStatus(std::string_view name) {
  for (Status s : {Status::kPending, Status::kPrinted, Status::kPartial, Status::kFailed}) {
    if (StatusName(s) == name) return s;
  }
  return std::nullopt;
}

Status Entry::status() const {
  if (!done) return Status::kPending;
  // Label lists and Telegram sends succeed or fail as a whole.
  if (isLabelKind(kind) || printer.empty()) return error.empty() ? Status::kPrinted : Status::kFailed;
  if (!error.empty() || !pagesLost.empty()) return pagesPrinted > 0 ? Status::kPartial : Status::kFailed;
  return Status::kPrinted;
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(256 + e.labels.size());
  auto str = [&](std::string_view key, std::string_view value) {
    out += fmt::format(",\"{}\":", key);
    json::AppendQuoted(out, value);
  };
  out += "{\"id\":";
  json::AppendQuoted(out, e.id);
  out += fmt::format(",\"time_ms\":{}", e.timeMs);
  str("route", e.route);
  str("kind", e.kind);
  str("printer", e.printer);
  str("chats", e.chats);
  str("remote", e.remote);
  str("reprint_of", e.reprintOf);
  out += fmt::format(",\"width\":{},\"height\":{}", e.width, e.height);
  if (!e.labels.empty()) out += ",\"labels\":" + e.labels;
  str("status", StatusName(e.status()));
  out += fmt::format(",\"done\":{},\"pages\":{},\"pages_printed\":{},\"pages_lost\":[", e.done, e.pages,
                     e.pagesPrinted);
  for (size_t i = 0; i < e.pagesLost.size(); ++i) {
    out += fmt::format("{}{{\"page\":{},\"error\":", i == 0 ? "" : ",", e.pagesLost[i].page);
    json::AppendQuoted(out, e.pagesLost[i].error);
    out += '}';
  }
  out += ']';
  str("error", e.error);
  str("telegram", e.telegram);
  str("telegram_error", e.telegramError);
  out += '}';
  return out;
}

Result<Entry> DecodeEntry(std::string_view text) {
  Result<boost::json::value> doc = json::DecodeFirst(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(json::TypeError(*doc, "value", "history.Entry"));
  const boost::json::object& obj = doc->get_object();
  Entry e;
  Error errs[] = {
      json::ReadField(obj, "id", e.id),
      json::ReadField(obj, "time_ms", e.timeMs),
      json::ReadField(obj, "route", e.route),
      json::ReadField(obj, "kind", e.kind),
      json::ReadField(obj, "printer", e.printer),
      json::ReadField(obj, "chats", e.chats),
      json::ReadField(obj, "remote", e.remote),
      json::ReadField(obj, "reprint_of", e.reprintOf),
      json::ReadField(obj, "width", e.width),
      json::ReadField(obj, "height", e.height),
      json::ReadField(obj, "done", e.done),
      json::ReadField(obj, "pages", e.pages),
      json::ReadField(obj, "pages_printed", e.pagesPrinted),
      json::ReadField(obj, "error", e.error),
      json::ReadField(obj, "telegram", e.telegram),
      json::ReadField(obj, "telegram_error", e.telegramError),
  };
  for (Error& err : errs) {
    if (!err.ok()) return Fail(std::move(err));
  }
  if (auto it = obj.find("labels"); it != obj.end() && !it->value().is_null()) {
    appendCompact(e.labels, it->value());
  }
  if (auto it = obj.find("pages_lost"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Fail(json::TypeError(it->value(), "field pages_lost", "[]history.PageLoss"));
    for (const boost::json::value& v : it->value().get_array()) {
      if (!v.is_object()) return Fail(json::TypeError(v, "value", "history.PageLoss"));
      PageLoss loss;
      if (Error err = json::ReadField(v.get_object(), "page", loss.page); !err.ok()) return Fail(err);
      if (Error err = json::ReadField(v.get_object(), "error", loss.error); !err.ok()) return Fail(err);
      e.pagesLost.push_back(std::move(loss));
    }
  }
  return e;
}

bool IsValidID(std::string_view id) {
  if (id.size() != kIDLength || id[kMillisDigits] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != kMillisDigits && (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Options

Options OptionsFromEnv(std::vector<std::string>& warnings) {
  Options o;
  if (const char* v = std::getenv("VARNEL_HISTORY")) {
    std::string value = lowerASCII(v);
    if (value == "off" || value == "0" || value == "false" || value == "no") {
      o.enabled = false;
    } else if (!(value.empty() || value == "on" || value == "1" || value == "true" || value == "yes")) {
      warnings.push_back(fmt::format("history: ignoring VARNEL_HISTORY={}: not on or off", v));
    }
  }
  struct Bound {
    const char* name;
    int64_t limit;
    std::function<void(int64_t)> set;
  };
  const Bound bounds[] = {
      {"VARNEL_HISTORY_MAX_ENTRIES", kMaxEntriesLimit, [&](int64_t v) { o.maxEntries = v; }},
      {"VARNEL_HISTORY_MAX_MB", kMaxMBLimit, [&](int64_t v) { o.maxBytes = v * 1024 * 1024; }},
      {"VARNEL_HISTORY_MAX_DAYS", kMaxDaysLimit, [&](int64_t v) { o.maxAge = std::chrono::hours(24 * v); }},
  };
  for (const Bound& b : bounds) {
    const char* v = std::getenv(b.name);
    if (v == nullptr) continue;
    Result<int64_t> n = parsePositive(v, b.limit);
    if (!n) {
      warnings.push_back(fmt::format("history: ignoring {}={}: {}", b.name, v, n.error()));
      continue;
    }
    b.set(*n);
  }
  return o;
}

std::string DirFor(const std::string& configPath) {
  fs::path dir = fs::path(configPath).parent_path();
  return (dir / "history").string();
}

// ---------------------------------------------------------------------------
// The shared state

namespace {

struct Item {
  std::string id;
  int64_t timeMs = 0;
  std::string printer;
  Status status = Status::kPending;
  int64_t jsonBytes = 0;  // on disk, whole blocks
  int64_t bitsBytes = 0;
};

}  // namespace

struct Recording::Core {
  std::mutex mu;  // guards the fields below and every write and removal of entry files
  RunLog* log = nullptr;  // null before Open and once the store is gone
  std::string dir;
  Options options;
  bool loaded = false;
  bool failing = false;     // the last write failed (logged once)
  std::vector<Item> index;  // by id, oldest first
  int64_t bytes = 0;        // jsonBytes + bitsBytes of every item
  int64_t lastMillis = 0;   // of the last id handed out
  int sequence = 0;

  bool usable() const { return log != nullptr && options.enabled && !dir.empty(); }
  std::string path(std::string_view id, std::string_view suffix) const {
    return fmt::format("{}/{}{}", dir, id, suffix);
  }

  std::vector<Item>::iterator find(std::string_view id) {
    auto it = std::lower_bound(index.begin(), index.end(), id, [](const Item& a, std::string_view b) { return a.id < b; });
    return it != index.end() && it->id == id ? it : index.end();
  }

  void insert(Item item) {
    auto it = std::lower_bound(index.begin(), index.end(), item.id,
                               [](const Item& a, const std::string& b) { return a.id < b; });
    if (it != index.end() && it->id == item.id) {
      bytes -= it->jsonBytes + it->bitsBytes;
      *it = std::move(item);
      bytes += it->jsonBytes + it->bitsBytes;
      return;
    }
    bytes += item.jsonBytes + item.bitsBytes;
    index.insert(it, std::move(item));
  }

  // Reads the folder first, so a new id sorts after every id in it.
  std::string newID() {
    ensureLoaded();
    int64_t ms = std::max(nowMillis(), lastMillis);
    if (ms == lastMillis) {
      if (++sequence > kMaxSequence) {
        ++ms;
        sequence = 0;
      }
    } else {
      sequence = 0;
    }
    lastMillis = ms;
    return fmt::format("{:0{}}-{:03}", ms, kMillisDigits, sequence);
  }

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

  void removeFiles(const Item& item) {
    std::error_code ec;
    fs::remove(path(item.id, kJSONSuffix), ec);
    if (item.bitsBytes > 0) fs::remove(path(item.id, kBitsSuffix), ec);
  }

  // Drops the oldest entries until every bound holds.
  void evict() {
    int64_t oldest = nowMillis() - options.maxAge.count();
    size_t drop = 0;
    int64_t left = bytes;
    while (drop < index.size() &&
           (static_cast<int64_t>(index.size() - drop) > options.maxEntries || left > options.maxBytes ||
            index[drop].timeMs < oldest)) {
      removeFiles(index[drop]);
      left -= index[drop].jsonBytes + index[drop].bitsBytes;
      ++drop;
    }
    if (drop == 0) return;
    index.erase(index.begin(), index.begin() + static_cast<ptrdiff_t>(drop));
    bytes = left;
  }

  // Reads the folder once: the entries of earlier runs. An entry still
  // pending was cut off when the service stopped; it is closed as such.
  // Temporary files and images without an entry are removed.
  void ensureLoaded() {
    if (loaded) return;
    loaded = true;
    std::error_code ec;
    std::vector<std::string> entries;
    std::set<std::string> images;
    std::vector<fs::path> junk;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string_view n = name;
      if (n.ends_with(kTempSuffix)) {
        junk.push_back(it->path());
      } else if (n.ends_with(kJSONSuffix) && IsValidID(n.substr(0, n.size() - kJSONSuffix.size()))) {
        entries.emplace_back(n.substr(0, n.size() - kJSONSuffix.size()));
      } else if (n.ends_with(kBitsSuffix) && IsValidID(n.substr(0, n.size() - kBitsSuffix.size()))) {
        images.emplace(n.substr(0, n.size() - kBitsSuffix.size()));
      }
    }
    for (const std::string& id : entries) {
      std::string jsonPath = path(id, kJSONSuffix);
      Result<std::string> text = file::ReadFile(jsonPath);
      Result<Entry> e = text ? DecodeEntry(*text) : Result<Entry>(Fail(text.error()));
      if (!e || e->id != id) {
        junk.emplace_back(jsonPath);
        continue;
      }
      if (!e->done) {
        e->done = true;
        if (e->error.empty()) e->error = kInterrupted;
        std::string fixed = EncodeEntry(*e);
        if (file::ReplaceFile(jsonPath, fixed).ok()) text = std::move(fixed);
      }
      Item item{id, e->timeMs, e->printer, e->status(), diskBytes(static_cast<int64_t>(text->size())), 0};
      if (images.erase(id) > 0) {
        Result<int64_t> size = file::FileSize(path(id, kBitsSuffix));
        item.bitsBytes = size ? diskBytes(*size) : 0;
      }
      insert(std::move(item));
    }
    for (const std::string& id : images) junk.emplace_back(path(id, kBitsSuffix));
    for (const fs::path& p : junk) fs::remove(p, ec);
    if (!index.empty()) {
      // New ids continue after the newest one on disk.
      const std::string& newest = index.back().id;
      int64_t ms = 0;
      int seq = 0;
      std::from_chars(newest.data(), newest.data() + kMillisDigits, ms);
      std::from_chars(newest.data() + kMillisDigits + 1, newest.data() + newest.size(), seq);
      if (ms > lastMillis || (ms == lastMillis && seq > sequence)) {
        lastMillis = ms;
        sequence = seq;
      }
    }
    evict();
  }
};

// ---------------------------------------------------------------------------
// Recording

Recording::Recording(std::shared_ptr<Core> core, Entry entry, std::shared_ptr<const raster::RasterImage> img)
    : core_(std::move(core)), id_(entry.id), entry_(std::move(entry)), img_(std::move(img)) {}

void Recording::Save() {
  if (!core_) return;
  std::scoped_lock lock(mu_);
  if (saved_) return;
  saved_ = true;
  Core& c = *core_;
  std::string jsonPath, bitsPath;
  {
    std::scoped_lock storeLock(c.mu);
    if (!c.usable()) return;
    // Loaded before the image is written, so the image is never taken for
    // one whose entry is missing.
    c.ensureLoaded();
    jsonPath = c.path(id_, kJSONSuffix);
    bitsPath = c.path(id_, kBitsSuffix);
  }
  // The image is written outside the store's lock: it is the one big write.
  std::error_code ec;
  fs::create_directories(fs::path(jsonPath).parent_path(), ec);
  Error err = ec ? Error::New(fmt::format("create {}: {}", fs::path(jsonPath).parent_path().string(), ec.message()))
                 : Error();
  int64_t bitsBytes = 0;
  std::shared_ptr<const raster::RasterImage> img = std::move(img_);
  if (err.ok() && img && img->RowBytes() > 0 && img->DataRows() > 0) {
    const raster::RasterImage& im = *img;
    size_t rows = static_cast<size_t>(im.DataRows() * im.RowBytes());
    std::string header = bitsHeader(im);
    std::string_view content(reinterpret_cast<const char*>(im.Content.data()), rows);
    err = file::ReplaceFile(bitsPath, {header, content});
    bitsBytes = diskBytes(static_cast<int64_t>(header.size() + rows));
  }
  img.reset();

  std::scoped_lock storeLock(c.mu);
  if (!c.usable()) return;
  if (err.ok()) {
    std::string json = EncodeEntry(entry_);
    err = file::ReplaceFile(jsonPath, json);
    if (err.ok()) {
      c.insert(Item{id_, entry_.timeMs, entry_.printer, entry_.status(), diskBytes(static_cast<int64_t>(json.size())),
                    bitsBytes});
      c.noteSuccess();
      c.evict();
      return;
    }
  }
  if (bitsBytes > 0) fs::remove(bitsPath, ec);
  c.noteFailure(err);
}

void Recording::writeLocked() {
  Core& c = *core_;
  std::scoped_lock storeLock(c.mu);
  if (!c.usable()) return;
  auto it = c.find(id_);
  if (it == c.index.end()) return;  // evicted while the job ran
  std::string json = EncodeEntry(entry_);
  if (Error err = file::ReplaceFile(c.path(id_, kJSONSuffix), json); !err.ok()) {
    c.noteFailure(err);
    return;
  }
  c.noteSuccess();
  c.bytes -= it->jsonBytes;
  it->jsonBytes = diskBytes(static_cast<int64_t>(json.size()));
  c.bytes += it->jsonBytes;
  it->status = entry_.status();
}

template <class F>
void Recording::update(F&& change) {
  if (!core_) return;
  std::scoped_lock lock(mu_);
  bool write = change(entry_);
  if (write && saved_) writeLocked();
}

printer::JobObserver Recording::Observer() {
  if (!core_) return {};
  std::shared_ptr<Recording> self = shared_from_this();
  printer::JobObserver o;
  o.onPages = [self](size_t pages) {
    self->update([&](Entry& e) {
      e.pages = static_cast<int64_t>(pages);
      return false;
    });
  };
  o.onPage = [self](size_t page, const Error& err) {
    self->update([&](Entry& e) {
      if (err.ok()) {
        ++e.pagesPrinted;
      } else {
        e.pagesLost.push_back({static_cast<int64_t>(page) + 1, err.message()});
      }
      // The last page is written with the end of the job; earlier ones
      // now, so a long job shows its progress.
      return static_cast<int64_t>(page) + 1 < e.pages;
    });
  };
  o.onTelegram = [self](const Error& err) {
    self->update([&](Entry& e) {
      e.telegram = err.ok() ? kCopySent : kCopyFailed;
      e.telegramError = err.ok() ? "" : err.message();
      return true;
    });
  };
  return o;
}

void Recording::Finish(const Error& err) {
  update([&](Entry& e) {
    e.done = true;
    if (!err.ok()) e.error = err.message();
    return true;
  });
}

Entry Recording::Snapshot() {
  std::scoped_lock lock(mu_);
  return entry_;
}

// ---------------------------------------------------------------------------
// Store

Store::Store(RunLog& log) : core_(std::make_shared<Recording::Core>()) { core_->log = &log; }

Store::~Store() {
  // Recordings still held by running jobs keep the core; they stop writing.
  std::scoped_lock lock(core_->mu);
  core_->log = nullptr;
}

void Store::Open(std::string dir, Options options) {
  std::scoped_lock lock(core_->mu);
  if (dir != core_->dir) {
    core_->index.clear();
    core_->bytes = 0;
    core_->loaded = false;
    core_->failing = false;
  }
  core_->dir = std::move(dir);
  core_->options = options;
}

void Store::OpenFromEnv(const std::string& configPath) {
  std::vector<std::string> warnings;
  Open(DirFor(configPath), OptionsFromEnv(warnings));
  std::scoped_lock lock(core_->mu);
  for (const std::string& w : warnings) core_->log->logWarnf("{}", w);
}

bool Store::Enabled() {
  std::scoped_lock lock(core_->mu);
  return core_->usable();
}

std::string Store::NewID() {
  std::scoped_lock lock(core_->mu);
  return core_->newID();
}

std::shared_ptr<Recording> Store::Begin(Entry entry, std::shared_ptr<const raster::RasterImage> img) {
  std::scoped_lock lock(core_->mu);
  if (!core_->usable()) return std::make_shared<Recording>(nullptr, std::move(entry), nullptr);
  if (entry.id.empty()) entry.id = core_->newID();
  if (entry.timeMs == 0) entry.timeMs = nowMillis();
  return std::make_shared<Recording>(core_, std::move(entry), std::move(img));
}

Listing Store::List(const Query& query) {
  Listing out;
  std::vector<std::string> ids;
  std::string dir;
  {
    std::scoped_lock lock(core_->mu);
    Recording::Core& c = *core_;
    if (!c.usable()) return out;
    c.ensureLoaded();
    c.evict();
    std::set<std::string> printers;
    for (auto it = c.index.rbegin(); it != c.index.rend(); ++it) {
      if (!it->printer.empty()) printers.insert(it->printer);
      if (!out.next.empty()) continue;
      if (!query.before.empty() && it->id >= query.before) continue;
      if (!query.printer.empty() && it->printer != query.printer) continue;
      if (query.status && it->status != *query.status) continue;
      if (ids.size() == query.limit) {
        out.next = ids.back();
        continue;
      }
      ids.push_back(it->id);
    }
    out.printers.assign(printers.begin(), printers.end());
    dir = c.dir;
  }
  // The files are read outside the lock; one removed meanwhile is skipped.
  for (const std::string& id : ids) {
    Result<std::string> text = file::ReadFile(fmt::format("{}/{}{}", dir, id, kJSONSuffix));
    if (!text) continue;
    if (Result<Entry> e = DecodeEntry(*text)) out.entries.push_back(std::move(*e));
  }
  return out;
}

namespace {

Error notFound(std::string_view id) {
  return Error::New(ErrorKind::kNotFound, fmt::format("history entry {} not found", id));
}

}  // namespace

Result<Entry> Store::Get(std::string_view id) {
  std::string p;
  {
    std::scoped_lock lock(core_->mu);
    Recording::Core& c = *core_;
    if (!c.usable() || !IsValidID(id)) return Fail(notFound(id));
    c.ensureLoaded();
    if (c.find(id) == c.index.end()) return Fail(notFound(id));
    p = c.path(id, kJSONSuffix);
  }
  Result<std::string> text = file::ReadFile(p);
  if (!text) return Fail(text.error().Is(ErrorKind::kNotFound) ? notFound(id) : text.error());
  return DecodeEntry(*text);
}

Result<raster::RasterImagePtr> Store::Image(std::string_view id) {
  std::string p;
  {
    std::scoped_lock lock(core_->mu);
    Recording::Core& c = *core_;
    if (!c.usable() || !IsValidID(id)) return Fail(notFound(id));
    c.ensureLoaded();
    auto it = c.find(id);
    if (it == c.index.end() || it->bitsBytes == 0) return Fail(notFound(id));
    p = c.path(id, kBitsSuffix);
  }
  Result<std::string> bits = file::ReadFile(p);
  if (!bits) return Fail(bits.error().Is(ErrorKind::kNotFound) ? notFound(id) : bits.error());
  return imageFromBits(*bits);
}

}  // namespace varnel::history
