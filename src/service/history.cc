#include "service/history.h"

#include <algorithm>
#include <charconv>
#include <cstring>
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

constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kTempSuffix = ".tmp";
// "<13 digits of Unix milliseconds>-<3 digits of sequence>".
constexpr size_t kMillisDigits = 13;
constexpr size_t kIDLength = kMillisDigits + 4;
constexpr int kMaxSequence = 999;
// Disk space is handed out in blocks; counting whole blocks keeps the byte
// bound close to what the folder really takes.
constexpr int64_t kDiskBlock = 4096;
// An entry file: magic, the JSON's length (32-bit little-endian), the JSON,
// then the image section, if any: magic, width and height (32-bit
// little-endian), one bit per row (set: the row is stored, most significant
// bit first), and the stored rows. All-white rows are left out.
constexpr std::string_view kEntryMagic = "VRH1";
constexpr std::string_view kImageMagic = "VRI1";
constexpr size_t kEntryHeader = 8;
constexpr size_t kImageHeader = 12;
// The stored rows are kept in pieces of at most this size while the job
// runs: smaller than the allocator's mapping threshold, so they come from
// and go back to the heap instead of costing a mapping and its page faults.
constexpr size_t kImagePiece = 64 * 1024;
// Most entries' JSON fits in this much; a longer one is read again whole.
constexpr size_t kFirstRead = 4096;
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

void put32(std::string& out, size_t at, uint64_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t get32(std::string_view in, size_t at) {
  uint64_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

bool isBlankRow(const uint8_t* row, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, row + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i) {
    if (row[i] != 0) return false;
  }
  return true;
}

}  // namespace

// The image section of an entry file: its header and row map, then the
// stored rows in pieces. Empty for an image without pixels.
struct PackedImage {
  std::string head;
  std::vector<std::string> pieces;
  bool empty() const { return head.empty(); }
  // The parts to write, in order.
  void appendParts(std::vector<std::string_view>& parts) const {
    if (empty()) return;
    parts.push_back(head);
    for (const std::string& p : pieces) parts.push_back(p);
  }
  std::string joined() const {
    std::string out = head;
    for (const std::string& p : pieces) out += p;
    return out;
  }
};

namespace {

PackedImage packImage(const raster::RasterImage& img) {
  PackedImage out;
  const int64_t rowBytes = img.RowBytes();
  const int64_t rows = img.DataRows();
  if (rowBytes == 0 || rows <= 0) return out;
  const size_t n = static_cast<size_t>(rowBytes);
  const size_t mapBytes = static_cast<size_t>((rows + 7) / 8);
  out.head = kImageMagic;
  out.head.resize(kImageHeader + mapBytes);
  put32(out.head, 4, static_cast<uint64_t>(img.Width));
  put32(out.head, 8, static_cast<uint64_t>(rows));
  const size_t pieceRows = std::max<size_t>(1, kImagePiece / n);
  const uint8_t* content = img.Content.data();
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* row = content + static_cast<size_t>(y) * n;
    if (isBlankRow(row, n)) continue;
    out.head[kImageHeader + static_cast<size_t>(y / 8)] |= static_cast<char>(0x80 >> (y % 8));
    if (out.pieces.empty() || out.pieces.back().size() + n > pieceRows * n) {
      out.pieces.emplace_back();
      out.pieces.back().reserve(pieceRows * n);
    }
    out.pieces.back().append(reinterpret_cast<const char*>(row), n);
  }
  return out;
}

Result<raster::RasterImagePtr> unpackImage(std::string_view in) {
  auto bad = [](std::string_view why) { return Fail(Error::New(ErrorKind::kInvalid, "history image: " + std::string(why))); };
  if (in.size() < kImageHeader || in.substr(0, 4) != kImageMagic) return bad("bad header");
  auto img = std::make_shared<raster::RasterImage>();
  img->Width = static_cast<int64_t>(get32(in, 4));
  img->Height = static_cast<int64_t>(get32(in, 8));
  if (img->Width <= 0 || img->Width % 8 != 0 || img->Width > kMaxDimension || img->Height > kMaxDimension) {
    return bad("bad size");
  }
  const size_t n = static_cast<size_t>(img->Width / 8);
  const size_t rows = static_cast<size_t>(img->Height);
  const size_t mapBytes = (rows + 7) / 8;
  if (in.size() < kImageHeader + mapBytes) return bad("rows missing");
  std::string_view map = in.substr(kImageHeader, mapBytes);
  std::string_view stored = in.substr(kImageHeader + mapBytes);
  size_t storedRows = 0;
  for (size_t y = 0; y < rows; ++y) storedRows += (static_cast<uint8_t>(map[y / 8]) >> (7 - y % 8)) & 1;
  if (stored.size() != storedRows * n) return bad("rows do not match the row map");
  img->Content.assign(rows * n, 0);
  size_t from = 0;
  for (size_t y = 0; y < rows; ++y) {
    if (((static_cast<uint8_t>(map[y / 8]) >> (7 - y % 8)) & 1) == 0) continue;
    std::memcpy(img->Content.data() + y * n, stored.data() + from, n);
    from += n;
  }
  return img;
}

// The header of an entry file whose JSON is `json`.
std::string entryHeader(std::string_view json) {
  std::string out(kEntryHeader, '\0');
  std::copy(kEntryMagic.begin(), kEntryMagic.end(), out.begin());
  put32(out, 4, json.size());
  return out;
}

// The JSON and the image section of an entry file (or of its first bytes,
// then the JSON may be cut short: `complete` says whether it is whole).
struct EntryParts {
  std::string_view json;
  std::string_view image;
  size_t jsonLength = 0;
  bool complete = false;
};

Result<EntryParts> splitEntryFile(std::string_view in) {
  if (in.size() < kEntryHeader || in.substr(0, 4) != kEntryMagic) {
    return Fail(Error::New(ErrorKind::kInvalid, "history entry: bad header"));
  }
  EntryParts parts;
  parts.jsonLength = get32(in, 4);
  parts.complete = in.size() >= kEntryHeader + parts.jsonLength;
  parts.json = in.substr(kEntryHeader, parts.jsonLength);
  if (parts.complete) parts.image = in.substr(kEntryHeader + parts.jsonLength);
  return parts;
}

// Reads the entry of a file, reading only the start of it when that holds
// the whole JSON.
Result<Entry> readEntryFile(const std::string& path) {
  Result<std::string> head = file::ReadPrefix(path, kFirstRead);
  if (!head) return Fail(head.error());
  Result<EntryParts> parts = splitEntryFile(*head);
  if (!parts) return Fail(parts.error());
  if (!parts->complete) {
    head = file::ReadPrefix(path, kEntryHeader + parts->jsonLength);
    if (!head) return Fail(head.error());
    parts = splitEntryFile(*head);
    if (!parts || !parts->complete) return Fail(Error::New(ErrorKind::kInvalid, "history entry: cut short"));
  }
  return DecodeEntry(parts->json);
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
  int64_t bytes = 0;              // on disk, whole blocks; 0 while not written
  std::weak_ptr<Recording> live;  // the recording while its job runs
};

Error notFound(std::string_view id) {
  return Error::New(ErrorKind::kNotFound, fmt::format("history entry {} not found", id));
}

}  // namespace

struct Recording::Core {
  // Guards the fields below. Files are removed under it; a file written
  // without it is kept only if its entry is still in the index afterwards.
  std::mutex mu;
  RunLog* log = nullptr;  // null once the store is gone
  std::string dir;
  Options options;
  bool loaded = false;
  bool failing = false;     // the last write failed (logged once)
  std::vector<Item> index;  // by id, oldest first; running jobs included
  int64_t bytes = 0;        // the bytes of every item
  int64_t lastMillis = 0;   // of the last id handed out
  int sequence = 0;

  bool usable() const { return log != nullptr && options.enabled && !dir.empty(); }
  std::string path(std::string_view id) const { return fmt::format("{}/{}{}", dir, id, kEntrySuffix); }

  std::vector<Item>::iterator find(std::string_view id) {
    auto it = std::lower_bound(index.begin(), index.end(), id, [](const Item& a, std::string_view b) { return a.id < b; });
    return it != index.end() && it->id == id ? it : index.end();
  }

  void insert(Item item) {
    auto it = std::lower_bound(index.begin(), index.end(), item.id,
                               [](const Item& a, const std::string& b) { return a.id < b; });
    bytes += item.bytes;
    index.insert(it, std::move(item));
  }

  void erase(std::vector<Item>::iterator it) {
    bytes -= it->bytes;
    index.erase(it);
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

  // Drops the oldest entries until every bound holds. An entry whose job
  // still runs goes too; its recording then writes nothing more.
  void evict() {
    int64_t oldest = nowMillis() - options.maxAge.count();
    size_t drop = 0;
    int64_t left = bytes;
    while (drop < index.size() &&
           (static_cast<int64_t>(index.size() - drop) > options.maxEntries || left > options.maxBytes ||
            index[drop].timeMs < oldest)) {
      if (index[drop].bytes > 0) {
        std::error_code ec;
        fs::remove(path(index[drop].id), ec);
      }
      left -= index[drop].bytes;
      ++drop;
    }
    if (drop == 0) return;
    index.erase(index.begin(), index.begin() + static_cast<ptrdiff_t>(drop));
    bytes = left;
  }

  // Reads the folder once: the entries of earlier runs. An entry whose job
  // had not ended was cut off when the service stopped; it is closed as
  // such. Temporary files and files that are no entry are removed.
  void ensureLoaded() {
    if (loaded) return;
    loaded = true;
    std::error_code ec;
    std::vector<std::string> ids;
    std::vector<fs::path> junk;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string_view n = name;
      if (n.ends_with(kTempSuffix)) {
        junk.push_back(it->path());
      } else if (n.ends_with(kEntrySuffix) && IsValidID(n.substr(0, n.size() - kEntrySuffix.size()))) {
        ids.emplace_back(n.substr(0, n.size() - kEntrySuffix.size()));
      }
    }
    for (const std::string& id : ids) {
      std::string p = path(id);
      Result<Entry> e = readEntryFile(p);
      Result<int64_t> size = file::FileSize(p);
      if (!e || e->id != id || !size) {
        junk.emplace_back(p);
        continue;
      }
      if (!e->done) closeInterrupted(p, *e, *size);
      insert(Item{id, e->timeMs, e->printer, e->status(), diskBytes(*size), {}});
    }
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

  // Marks a cut-off entry as ended, keeping its image.
  static void closeInterrupted(const std::string& p, Entry& e, int64_t& size) {
    e.done = true;
    if (e.error.empty()) e.error = kInterrupted;
    Result<std::string> whole = file::ReadFile(p);
    if (!whole) return;
    Result<EntryParts> parts = splitEntryFile(*whole);
    if (!parts || !parts->complete) return;
    std::string json = EncodeEntry(e);
    std::string head = entryHeader(json);
    if (file::ReplaceFileNoSync(p, {head, json, parts->image}).ok()) {
      size = static_cast<int64_t>(head.size() + json.size() + parts->image.size());
    }
  }
};

// ---------------------------------------------------------------------------
// Recording

Recording::Recording(std::shared_ptr<Core> core, Entry entry, PackedImage image)
    : core_(std::move(core)), id_(entry.id), entry_(std::move(entry)), image_(std::make_unique<PackedImage>(std::move(image))) {}

Recording::~Recording() {
  if (!core_ || written_) return;
  // Nothing of it reached the folder: it leaves the history. (No lock of
  // this recording is held: it is being destroyed.)
  std::scoped_lock lock(core_->mu);
  auto it = core_->find(id_);
  if (it != core_->index.end() && it->bytes == 0) core_->erase(it);
}

namespace {

// Whether the entry holds something worth keeping on disk yet.
bool worthWriting(const Entry& e) { return e.done || !e.pagesLost.empty() || !e.error.empty(); }

}  // namespace

void Recording::Save() {
  if (!core_) return;
  std::scoped_lock lock(mu_);
  if (saved_) return;
  saved_ = true;
  if (worthWriting(entry_)) writeLocked();
}

void Recording::writeLocked() {
  Core& c = *core_;
  std::string path;
  int64_t maxBytes = 0;
  {
    std::scoped_lock storeLock(c.mu);
    if (!c.usable() || c.find(id_) == c.index.end()) return;  // evicted while the job ran
    path = c.path(id_);
    maxBytes = c.options.maxBytes;
  }
  // The file is written outside the store's lock: it is the one big write.
  std::string json = EncodeEntry(entry_);
  std::string head = entryHeader(json);
  std::vector<std::string_view> parts = {head, json};
  image_->appendParts(parts);
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::error_code ec;
  if (diskBytes(static_cast<int64_t>(size)) > maxBytes) {
    // Kept, it would push every other entry out and then itself: it is
    // left out instead, and the others stay.
    std::scoped_lock storeLock(c.mu);
    auto it = c.find(id_);
    if (!c.usable() || it == c.index.end()) return;
    if (it->bytes > 0) fs::remove(path, ec);
    c.erase(it);
    c.log->logWarnf("history entry not recorded: id={} bytes={} larger than the history's bound max_bytes={}", id_,
                    size, maxBytes);
    return;
  }
  fs::path dir = fs::path(path).parent_path();
  fs::create_directories(dir, ec);
  Error err = ec ? Error::New(fmt::format("create {}: {}", dir.string(), ec.message()))
                 : file::ReplaceFileNoSync(path, parts);

  std::scoped_lock storeLock(c.mu);
  if (!c.usable()) return;
  auto it = c.find(id_);
  if (it != c.index.end()) it->status = entry_.status();  // filters read it there
  if (!err.ok()) {
    c.noteFailure(err);
    return;
  }
  c.noteSuccess();
  written_ = true;
  if (it == c.index.end()) {
    fs::remove(path, ec);  // evicted while it was written
    return;
  }
  c.bytes -= it->bytes;
  it->bytes = diskBytes(static_cast<int64_t>(size));
  c.bytes += it->bytes;
  c.evict();
}

template <class F>
void Recording::update(F&& change) {
  if (!core_) return;
  std::scoped_lock lock(mu_);
  Status before = entry_.status();
  bool worth = change(entry_);
  if (saved_ && worth && worthWriting(entry_)) {
    writeLocked();
    return;
  }
  if (entry_.status() == before) return;
  // Filters read the status from the index.
  std::scoped_lock storeLock(core_->mu);
  if (auto it = core_->find(id_); it != core_->index.end()) it->status = entry_.status();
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
        return false;  // shown from memory; written with the end of the job
      }
      // A lost page is kept at once: the job may now take long.
      e.pagesLost.push_back({static_cast<int64_t>(page) + 1, err.message()});
      return true;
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

Result<raster::RasterImagePtr> Recording::Image() {
  // image_ never changes, so no lock is needed to read it.
  if (image_->empty()) return Fail(notFound(id_));
  return unpackImage(image_->joined());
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
  if (!Enabled()) return std::make_shared<Recording>(nullptr, std::move(entry), PackedImage());
  // Copied outside the lock: the job may change the image once Begin returns.
  PackedImage image = img ? packImage(*img) : PackedImage();
  std::scoped_lock lock(core_->mu);
  if (!core_->usable()) return std::make_shared<Recording>(nullptr, std::move(entry), PackedImage());
  if (entry.id.empty()) entry.id = core_->newID();
  core_->ensureLoaded();
  if (entry.timeMs == 0) entry.timeMs = nowMillis();
  Item item{entry.id, entry.timeMs, entry.printer, entry.status(), 0, {}};
  auto rec = std::make_shared<Recording>(core_, std::move(entry), std::move(image));
  item.live = rec;
  core_->insert(std::move(item));
  core_->evict();
  return rec;
}

namespace {

// Where an entry is read from: its running recording, else its file.
struct Source {
  std::string id;
  std::weak_ptr<Recording> live;
  std::string path;  // empty while the entry was never written
};

}  // namespace

Listing Store::List(const Query& query) {
  Listing out;
  std::vector<Source> sources;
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
      if (sources.size() == query.limit) {
        out.next = sources.back().id;
        continue;
      }
      sources.push_back({it->id, it->live, it->bytes > 0 ? c.path(it->id) : std::string()});
    }
    out.printers.assign(printers.begin(), printers.end());
  }
  // Recordings and files are read outside the store's lock (a recording
  // takes its own lock first); an entry gone meanwhile is skipped.
  for (const Source& src : sources) {
    if (std::shared_ptr<Recording> rec = src.live.lock()) {
      out.entries.push_back(rec->Snapshot());
    } else if (!src.path.empty()) {
      if (Result<Entry> e = readEntryFile(src.path)) out.entries.push_back(std::move(*e));
    }
  }
  return out;
}

namespace {

Result<Source> sourceOf(Recording::Core& c, std::string_view id) {
  std::scoped_lock lock(c.mu);
  if (!c.usable() || !IsValidID(id)) return Fail(notFound(id));
  c.ensureLoaded();
  auto it = c.find(id);
  if (it == c.index.end()) return Fail(notFound(id));
  return Source{it->id, it->live, it->bytes > 0 ? c.path(id) : std::string()};
}

}  // namespace

Result<Entry> Store::Get(std::string_view id) {
  Result<Source> src = sourceOf(*core_, id);
  if (!src) return Fail(src.error());
  if (std::shared_ptr<Recording> rec = src->live.lock()) return rec->Snapshot();
  if (src->path.empty()) return Fail(notFound(id));
  Result<Entry> e = readEntryFile(src->path);
  if (!e && e.error().Is(ErrorKind::kNotFound)) return Fail(notFound(id));
  return e;
}

Result<raster::RasterImagePtr> Store::Image(std::string_view id) {
  Result<Source> src = sourceOf(*core_, id);
  if (!src) return Fail(src.error());
  if (std::shared_ptr<Recording> rec = src->live.lock()) return rec->Image();
  if (src->path.empty()) return Fail(notFound(id));
  Result<std::string> whole = file::ReadFile(src->path);
  if (!whole) return Fail(whole.error().Is(ErrorKind::kNotFound) ? notFound(id) : whole.error());
  Result<EntryParts> parts = splitEntryFile(*whole);
  if (!parts || !parts->complete) return Fail(Error::New(ErrorKind::kInvalid, "history entry: cut short"));
  if (parts->image.empty()) return Fail(notFound(id));
  return unpackImage(parts->image);
}

}  // namespace varnel::history
