// One job of the print history as the API shows it and the store keeps it:
// the entry, how its outcome reads ("status"), its JSON form, the kinds of
// job and their ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::history {

// How an entry stands. A receipt with some pages lost is kPartial, with none
// printed kFailed; a job that is still running is kPending; one whose
// printer could not be dialled (the till got 500) kUnreached. A job the
// service was stopped or killed under is kInterrupted when it was not
// taken up again, kResumed when a new entry ("resumed_as") carries it on.
enum class Status { kPending, kPrinted, kPartial, kFailed, kUnreached, kInterrupted, kResumed };

// "pending", "printed", "partial", "failed", "unreached", "interrupted",
// "resumed".
std::string_view StatusName(Status status);
// The status of that name, or none.
std::optional<Status> ParseStatus(std::string_view name);

// Values of Entry::kind.
inline constexpr std::string_view kReceipt = "receipt";
inline constexpr std::string_view kTestPage = "test_page";
inline constexpr std::string_view kLabel01 = "label01";  // price labels
inline constexpr std::string_view kLabel02 = "label02";  // order-item labels

// The label kinds and the routes that print them: the one list of them.
struct LabelKind {
  std::string_view route;
  std::string_view kind;
};
inline constexpr LabelKind kLabelKinds[] = {{"tspl01", kLabel01}, {"tspl02", kLabel02}};

bool IsLabelKind(std::string_view kind);
// The kind of the label lists of a label route ("tspl01" gives label01);
// empty for any other route.
std::string_view LabelKindOfRoute(std::string_view route);

// Values of Entry::telegram, the Telegram copy of a printed receipt.
inline constexpr std::string_view kCopyPending = "pending";
inline constexpr std::string_view kCopySent = "sent";
inline constexpr std::string_view kCopyFailed = "failed";

// Values of Entry::moveReason: the printer could not be dialled, reported
// paper end or an open cover before the receipt was accepted, or stayed
// away past its redial window after the till was told it prints.
inline constexpr std::string_view kMoveUnreachable = "unreachable";
inline constexpr std::string_view kMovePaperOut = "paper_out";
inline constexpr std::string_view kMoveCoverOpen = "cover_open";
inline constexpr std::string_view kMoveAway = "away";

struct PageLoss {
  int64_t page = 0;  // 1-based
  std::string error{};
};

// One recorded job. JSON keys in parentheses.
struct Entry {
  std::string id{};                     // ("id") newer entries have greater ids
  int64_t timeMs = 0;                   // ("time_ms") when the job was accepted, Unix milliseconds
  std::string route{};                  // ("route") "epos", "telegram", "tspl01", "tspl02", "reprint" or "resume"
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
  bool unreached = false;               // ("unreached") the printer could not be dialled: nothing was printed
  bool interrupted = false;             // ("interrupted") cut off by a stop and not taken up again
  std::string resumeOf{};               // ("resume_of") the interrupted entry this one carries on
  std::string resumedAs{};              // ("resumed_as") the entry that carries this one on
  // ("awaiting_reply") printed while its request waits, and the till not yet
  // told it printed: set until the success reply goes out (a failure reply
  // leaves it set). A job left so by a crash is never taken up again.
  bool awaitingReply = false;
  int64_t attempts = 0;                 // ("attempts") starts that took the job up with no page confirmed since
  // ("moved_to") the backup printer that prints this receipt instead of
  // `printer`, set before the backup is sent anything; its pages are the
  // backup's. ("move_reason") why: kMoveUnreachable, kMovePaperOut,
  // kMoveCoverOpen or kMoveAway.
  std::string movedTo{};
  std::string moveReason{};

  Status status() const;  // also written as "status"
  // Pages whose outcome is known, printed or lost: a job taken up again
  // starts after them.
  int64_t pagesDone() const { return pagesPrinted + static_cast<int64_t>(pagesLost.size()); }
};

// The entry as compact JSON (the store's and the API's form), no line feed.
std::string EncodeEntry(const Entry& entry);
// Reads what EncodeEntry wrote; "status" is derived, so it is not read.
Result<Entry> DecodeEntry(std::string_view json);

// Ids: "<13 digits of Unix milliseconds>-<3 digits of sequence>"
// ("1765912345678-000"), kept as the number milliseconds * 1000 + sequence.
bool IsValidID(std::string_view id);
std::string IDText(int64_t key);
// The number of a valid id; none for anything else.
std::optional<int64_t> IDKey(std::string_view id);

}  // namespace varnel::history
