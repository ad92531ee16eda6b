// The print history: every accepted job is recorded in the history/ folder
// beside the configuration file, with its outcome as the job learns it, and
// kept within bounds (entries, bytes on disk, age), the oldest leaving first.
//
// One file per entry, "<id>.entry": a short header, the entry in the API's
// JSON form and, for receipts, the received image as its 1-bit rows with the
// all-white rows left out. A job's entry lives in memory while the job runs
// (the API reads it there) and is written once the job has ended, or as soon
// as a page is lost; a Telegram copy that reports later rewrites it. Files
// are replaced whole (temporary file, rename). Recording never stops a
// print: when the folder cannot be written the run log says so once, the job
// goes on unrecorded, and recording resumes by itself once writes work.
//
// Thread safety: every operation may be called from any thread. Lock order:
// a Recording's own lock, then the store's, then the run log's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "printer/eprinter.h"

namespace varnel {
class RunLog;
}  // namespace varnel

namespace varnel::history {

// How an entry stands. A receipt with some pages lost is kPartial, with none
// printed kFailed; a job that is still running is kPending.
enum class Status { kPending, kPrinted, kPartial, kFailed };

// "pending", "printed", "partial", "failed".
std::string_view StatusName(Status status);
// The status of that name, or none.
std::optional<Status> ParseStatus(std::string_view name);

// Values of Entry::kind.
inline constexpr std::string_view kReceipt = "receipt";
inline constexpr std::string_view kTestPage = "test_page";
inline constexpr std::string_view kLabel01 = "label01";  // price labels
inline constexpr std::string_view kLabel02 = "label02";  // order-item labels

// Values of Entry::telegram, the Telegram copy of a printed receipt.
inline constexpr std::string_view kCopyPending = "pending";
inline constexpr std::string_view kCopySent = "sent";
inline constexpr std::string_view kCopyFailed = "failed";

struct PageLoss {
  int64_t page = 0;  // 1-based
  std::string error{};
};

// One recorded job. JSON keys in parentheses.
struct Entry {
  std::string id{};                     // ("id") newer entries have greater ids
  int64_t timeMs = 0;                   // ("time_ms") when the job was accepted, Unix milliseconds
  std::string route{};                  // ("route") "epos", "telegram", "tspl01", "tspl02" or "reprint"
  std::string kind{};                   // ("kind") kReceipt, kTestPage, kLabel01, kLabel02
  std::string printer{};                // ("printer") empty for a receipt sent to Telegram chats
  std::string chats{};                  // ("chats") the Telegram chats a receipt goes to, or the printer's copy chats
  std::string remote{};                 // ("remote") the client's address and port
  std::string reprintOf{};              // ("reprint_of") the entry this one prints again
  int64_t width = 0;                    // ("width", "height") the received image
  int64_t height = 0;
  std::string labels{};                 // ("labels") the label list as compact JSON; empty for receipts
  bool done = false;                    // ("done") the job has ended
  int64_t pages = -1;                   // ("pages") pages of the job; -1 while unknown
  int64_t pagesPrinted = 0;             // ("pages_printed")
  std::vector<PageLoss> pagesLost{};    // ("pages_lost") [{"page","error"}]
  std::string error{};                  // ("error") a failure of the job as a whole
  std::string telegram{};               // ("telegram") "", kCopyPending, kCopySent, kCopyFailed
  std::string telegramError{};          // ("telegram_error")

  Status status() const;  // also written as "status"
};

// The entry as compact JSON (the file's and the API's form), no line feed.
std::string EncodeEntry(const Entry& entry);
// Reads what EncodeEntry wrote; "status" is derived, so it is not read.
Result<Entry> DecodeEntry(std::string_view json);

// The first JSON value of `text` written compactly, numbers in their
// shortest form (2.5 stays 2.5), strings as json::Quote writes them. Label
// lists are kept this way.
Result<std::string> CompactJSON(std::string_view text);

// True for a text of the form ids have ("1765912345678-000"). Ids reach
// file names, so nothing else is ever looked up.
bool IsValidID(std::string_view id);

struct Options {
  bool enabled = true;
  int64_t maxEntries = 1000;
  int64_t maxBytes = int64_t{200} * 1024 * 1024;
  std::chrono::milliseconds maxAge = std::chrono::hours(24 * 30);
};

// Options from the environment: VARNEL_HISTORY ("off", "0", "false" or "no"
// turn recording off), VARNEL_HISTORY_MAX_ENTRIES, VARNEL_HISTORY_MAX_MB and
// VARNEL_HISTORY_MAX_DAYS (positive integers). A value that cannot be used
// keeps the default and adds one line to `warnings`.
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
  std::vector<Entry> entries;         // newest first
  std::string next;                   // `before` of the next page; empty at the end
  std::vector<std::string> printers;  // every printer name in the history, sorted
};

class Store;
struct PackedImage;

// One job's entry while the job runs. A recording made while recording is
// off does nothing.
class Recording : public std::enable_shared_from_this<Recording> {
 public:
  struct Core;  // the store's shared state
  Recording(std::shared_ptr<Core> core, Entry entry, PackedImage image);
  // An entry that never reached the folder leaves the history with it.
  ~Recording();

  const std::string& id() const { return id_; }
  bool active() const { return core_ != nullptr; }

  // Lets the entry reach the folder: writes it now when its job has ended
  // or lost a page, and from then on writes every such change. Call it on
  // the background task that runs the job, never on the way to a reply.
  void Save();
  // The observer to hand to the print job; it keeps this recording alive.
  printer::JobObserver Observer();
  // The job has ended; `err` is a failure of the whole job (a label print
  // that failed, a Telegram send that failed, a printer never reached).
  void Finish(const Error& err);
  // A copy of the entry as it stands.
  Entry Snapshot();
  // The received image, rebuilt from what the recording keeps.
  Result<raster::RasterImagePtr> Image();

 private:
  // Applies `change`, which says whether the change is worth writing.
  template <class F>
  void update(F&& change);
  void writeLocked();  // caller holds mu_

  const std::shared_ptr<Core> core_;
  const std::string id_;
  std::mutex mu_;  // guards the fields below
  Entry entry_;
  const std::unique_ptr<const PackedImage> image_;  // the image as the file keeps it
  bool saved_ = false;       // Save was called: changes may be written
  bool written_ = false;     // the file exists
};

class Store {
 public:
  // `log` must outlive the store; recordings that outlive the store stop
  // writing when it is destroyed.
  explicit Store(RunLog& log);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sets the folder and the bounds. Nothing is read or created yet: the
  // folder is read on first use and created on the first write.
  void Open(std::string dir, Options options);
  // Open with DirFor(configPath) and OptionsFromEnv, logging the warnings.
  void OpenFromEnv(const std::string& configPath);
  // False before Open and when recording is off.
  bool Enabled();

  // A recording for a new job, with a fresh id and the current time unless
  // the entry carries them. The image is copied now (the job fits pages in
  // place afterwards), in the compact form the file keeps. Reads the folder
  // on first use.
  std::shared_ptr<Recording> Begin(Entry entry, std::shared_ptr<const raster::RasterImage> img = nullptr);
  // A fresh id, for a reply that names an entry before the entry is saved.
  std::string NewID();

  // Entries matching the query, newest first, from the running jobs and
  // the files.
  Listing List(const Query& query);
  // The entry; kNotFound for an id that is not in the history.
  Result<Entry> Get(std::string_view id);
  // The entry's image; kNotFound when the entry has none or is gone.
  Result<raster::RasterImagePtr> Image(std::string_view id);

 private:
  std::shared_ptr<Recording::Core> core_;
};

}  // namespace varnel::history
