// What a receipt printer says about itself: its ESC/POS real-time status
// (DLE EOT) read on a connection a job already holds, the state made of
// it, and the board where every printer's last known state is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace varnel::printer {

// A printer's state as an operator sees it. kUnknown: reached, but the
// printer does not answer status requests (or has not been asked yet);
// kUnreachable: no connection could be made.
enum class State { kUnknown, kReady, kPaperLow, kPaperOut, kCoverOpen, kOffline, kError, kUnreachable };

// "unknown", "ready", "paper_low", "paper_out", "cover_open", "offline",
// "error", "unreachable".
std::string_view StateName(State state);
// True for a state an operator should hear about: all but ready and unknown.
bool IsBadState(State state);
// Why a receipt is not written to a printer in `state`: "printer reports
// paper end" or "printer reports cover open"; success for any other state.
Error NotReadyError(State state);

// The status bits of an ePOS-Print response (its "status" attribute).
namespace eposbits {
inline constexpr uint32_t kNoResponse = 1;
inline constexpr uint32_t kPrintSuccess = 2;
inline constexpr uint32_t kDrawerKick = 4;
inline constexpr uint32_t kOffLine = 8;
inline constexpr uint32_t kCoverOpen = 32;
inline constexpr uint32_t kPaperFeed = 64;
inline constexpr uint32_t kWaitOnLine = 256;
inline constexpr uint32_t kMechanicalErr = 1024;
inline constexpr uint32_t kAutocutterErr = 2048;
inline constexpr uint32_t kUnrecoverErr = 8192;
inline constexpr uint32_t kAutoRecoverErr = 16384;
inline constexpr uint32_t kReceiptNearEnd = 131072;
inline constexpr uint32_t kReceiptEnd = 524288;
}  // namespace eposbits

// A printer's answer to the real-time status requests, decoded.
struct PrinterStatus {
  State state = State::kUnknown;
  uint32_t eposStatus = 0;  // the ePOS-Print status bits
};

// The ePOS-Print bits of a printer that was reached but told nothing
// (print success), and of one that could not be reached (no response).
inline constexpr uint32_t kStatusReached = eposbits::kPrintSuccess;
inline constexpr uint32_t kStatusUnreachable = eposbits::kNoResponse;

// True when `b` has the fixed bits of a DLE EOT answer: bits 1 and 4 set,
// bits 0 and 7 clear.
bool IsStatusAnswer(uint8_t b);

// Decodes the answers to DLE EOT 1 (printer), 2 (off-line cause) and 4
// (roll paper sensor), and to DLE EOT 3 (error cause) when it was asked.
// Every byte must satisfy IsStatusAnswer.
PrinterStatus DecodeStatus(uint8_t printer, uint8_t offline, uint8_t paper, std::optional<uint8_t> error = {});

// Asks the printer on `conn` for its real-time status: DLE EOT 1 first,
// then 2 and 4 (and 3 when 2 reports an error), each answer awaited until
// `limit` after the start. Answers left from an earlier question are
// thrown away first. kTimeout when the printer does not answer in time,
// kInvalid when an answer is not a status byte, the connection's error
// when it fails. Never closes `conn`.
Result<PrinterStatus> QueryStatus(net::Conn& conn, std::chrono::milliseconds limit);

// How long a status answer is awaited, and how long a printer that has
// never answered is not asked again, so that it pays the wait once in a
// while. A printer that has answered before is asked every time: one late
// or garbled answer leaves only that job without its state.
struct StateTimings {
  std::chrono::milliseconds answerLimit{300};
  std::chrono::milliseconds silentPause{std::chrono::minutes(10)};
};

// One printer as the board knows it.
struct StateEntry {
  std::string name;
  State state = State::kUnknown;
  uint32_t eposStatus = 0;
  // When the printer was last reached or heard from (or found unreachable);
  // the epoch when never.
  std::chrono::system_clock::time_point seen{};
};

// A change of a printer's state, for the board's listener.
struct StateChange {
  std::string name;
  State from = State::kUnknown;
  State to = State::kUnknown;
  uint32_t eposStatus = 0;
  std::chrono::system_clock::time_point at{};
};

// Hears about state changes and lost pages. Called by the thread that
// learnt it, with the board's lock held, so calls come in the order the
// board saw them; a listener must not call back into the board and must
// not block (log, queue, return).
class StateListener {
 public:
  virtual ~StateListener() = default;
  virtual void StateChanged(const StateChange& change) = 0;
  // `page` is 0-based; `err` says why it was lost.
  virtual void PageLost(const std::string& name, size_t page, const Error& err) = 0;
};

// Every printer's last known state by printer name, and what the printers
// that do not answer status requests cost. Safe for use from any thread.
// The printers of a registry share it with the service that owns it, so it
// outlives a reload: the state of a printer whose address changes starts
// afresh.
class StateBoard {
 public:
  explicit StateBoard(StateTimings timings = {}) : timings_(timings) {}
  StateBoard(const StateBoard&) = delete;
  StateBoard& operator=(const StateBoard&) = delete;

  // `listener` must outlive the board's use; null: nobody listens.
  void SetListener(StateListener* listener);
  const StateTimings& timings() const { return timings_; }

  // Whether a status question to this printer is worth its wait now:
  // always for a printer that has answered before, and for one that never
  // has, once its quiet period is over.
  bool ShouldQuery(const std::string& name, const std::string& address);
  // The printer answered.
  void Answered(const std::string& name, const std::string& address, const PrinterStatus& status);
  // The printer was asked and did not answer in time (or answered
  // nonsense). One that has answered before keeps its last state and is
  // asked again next time; one that never has is left alone for the
  // silent pause.
  void NoAnswer(const std::string& name, const std::string& address);
  // A connection to the printer was made; its state is unknown if it had
  // been unreachable, else it stays. With `asked` false the printer is not
  // sent status queries, so what it told before is forgotten.
  void Reached(const std::string& name, const std::string& address, bool asked = true);
  // A connection to the printer could not be made.
  void Unreachable(const std::string& name, const std::string& address);
  // A page of a job on this printer was lost.
  void PageLost(const std::string& name, size_t page, const Error& err);

  // A job holds a connection to the printer from now until the job's
  // guard is destroyed: the printer's entry stays fresh meanwhile, since
  // the job keeps it up to date and a second connection would only wait
  // behind the job.
  class JobGuard {
   public:
    JobGuard(StateBoard* board, std::string name);
    ~JobGuard();
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

   private:
    StateBoard* board_;
    std::string name_;
  };

  // The entry when it was made within `maxAge` or a job is running on the
  // printer; none otherwise.
  std::optional<StateEntry> Fresh(const std::string& name, std::chrono::milliseconds maxAge);
  // The entry of every printer the board has heard of.
  std::vector<StateEntry> All();

  // Held while one request finds out a printer's state, so that several
  // requests at once make one connection: the others wait, then find the
  // entry fresh. Slots are never removed, so the mutex outlives the lock.
  std::unique_lock<std::mutex> LockRefresh(const std::string& name);

 private:
  struct Slot {
    std::string address;
    State state = State::kUnknown;
    uint32_t eposStatus = 0;
    std::chrono::system_clock::time_point seen{};
    net::TimePoint seenAt{};           // steady time of `seen`; zero: never
    net::TimePoint quietUntil{};       // no question before this (never answered)
    bool everAnswered = false;         // since the address was set
    bool told = false;                 // the listener has heard of a change
    int jobs = 0;                      // jobs holding a connection now
    std::unique_ptr<std::mutex> refresh = std::make_unique<std::mutex>();  // kept when the slot is emptied
  };
  // The slot of `name`, emptied when the printer's address has changed.
  // Caller holds mu_.
  Slot& slot(const std::string& name, const std::string& address);
  // Sets a slot's state and tells the listener about a change. Caller
  // holds mu_.
  void setState(const std::string& name, Slot& s, State state, uint32_t eposStatus);

  const StateTimings timings_;
  std::mutex mu_;  // guards slots_, listener_; outer to the listener's own locks
  std::map<std::string, Slot, std::less<>> slots_;
  StateListener* listener_ = nullptr;
};

}  // namespace varnel::printer
