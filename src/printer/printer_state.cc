#include "printer/printer_state.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace varnel::printer {
namespace {

constexpr uint8_t kDLE = 0x10;
constexpr uint8_t kEOT = 0x04;

// DLE EOT 1, printer status.
constexpr uint8_t kP1DrawerHigh = 0x04;
constexpr uint8_t kP1OffLine = 0x08;
constexpr uint8_t kP1WaitOnLine = 0x20;
// DLE EOT 2, off-line cause.
constexpr uint8_t kP2CoverOpen = 0x04;
constexpr uint8_t kP2FeedButton = 0x08;
constexpr uint8_t kP2PaperEndStop = 0x20;
constexpr uint8_t kP2Error = 0x40;
// DLE EOT 3, error cause.
constexpr uint8_t kP3Mechanical = 0x04;
constexpr uint8_t kP3Autocutter = 0x08;
constexpr uint8_t kP3Unrecoverable = 0x20;
constexpr uint8_t kP3AutoRecoverable = 0x40;
// DLE EOT 4, roll paper sensor.
constexpr uint8_t kP4NearEnd = 0x0C;
constexpr uint8_t kP4End = 0x60;

// Writes DLE EOT n for each n and reads one answer per question, all
// before `deadline`.
Error ask(net::Conn& conn, std::span<const uint8_t> which, std::span<uint8_t> answers, net::TimePoint deadline) {
  std::vector<uint8_t> question;
  for (uint8_t n : which) question.insert(question.end(), {kDLE, kEOT, n});
  if (Error err = conn.SetWriteDeadline(deadline); !err.ok()) return err;
  net::Conn::WriteResult res = conn.Write(question);
  if (Error err = conn.SetWriteDeadline(net::TimePoint{}); !res.err.ok() || !err.ok()) {
    return res.err.ok() ? err : res.err;
  }
  size_t got = 0;
  while (got < answers.size()) {
    Result<size_t> n = conn.Read(answers.subspan(got), deadline);
    if (!n) return n.error();
    got += *n;
  }
  for (uint8_t b : answers) {
    if (!IsStatusAnswer(b)) return Error::New(ErrorKind::kInvalid, "printer status: not a status answer");
  }
  return Error();
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kUnknown: return "unknown";
    case State::kReady: return "ready";
    case State::kPaperLow: return "paper_low";
    case State::kPaperOut: return "paper_out";
    case State::kCoverOpen: return "cover_open";
    case State::kOffline: return "offline";
    case State::kError: return "error";
    case State::kUnreachable: return "unreachable";
  }
  return "unknown";
}

bool IsBadState(State state) { return state != State::kReady && state != State::kUnknown; }

Error NotReadyError(State state) {
  switch (state) {
    case State::kPaperOut: return Error::New("printer reports paper end");
    case State::kCoverOpen: return Error::New("printer reports cover open");
    default: return Error();
  }
}

bool IsStatusAnswer(uint8_t b) { return (b & 0x93) == 0x12; }

PrinterStatus DecodeStatus(uint8_t printer, uint8_t offline, uint8_t paper, std::optional<uint8_t> error) {
  using namespace eposbits;
  uint32_t bits = 0;
  if (printer & kP1DrawerHigh) bits |= kDrawerKick;
  if (printer & kP1OffLine) bits |= kOffLine;
  if (printer & kP1WaitOnLine) bits |= kWaitOnLine;
  if (offline & kP2CoverOpen) bits |= kCoverOpen;
  if (offline & kP2FeedButton) bits |= kPaperFeed;
  if (error) {
    if (*error & kP3Mechanical) bits |= kMechanicalErr;
    if (*error & kP3Autocutter) bits |= kAutocutterErr;
    if (*error & kP3Unrecoverable) bits |= kUnrecoverErr;
    if (*error & kP3AutoRecoverable) bits |= kAutoRecoverErr;
  }
  if (paper & kP4NearEnd) bits |= kReceiptNearEnd;
  bool paperEnd = (paper & kP4End) != 0 || (offline & kP2PaperEndStop) != 0;
  if (paperEnd) bits |= kReceiptEnd;

  State state = State::kReady;
  if (offline & kP2CoverOpen) {
    state = State::kCoverOpen;
  } else if (paperEnd) {
    state = State::kPaperOut;
  } else if (offline & kP2Error) {
    state = State::kError;
  } else if (printer & kP1OffLine) {
    state = State::kOffline;
  } else if (paper & kP4NearEnd) {
    state = State::kPaperLow;
  }
  // Only a printer that can take a job reports print success (beside its
  // warnings), as an ePOS-Print printer does: never at paper end, with the
  // cover open, off line or in error, even before it has gone off line.
  if (state == State::kReady || state == State::kPaperLow) bits |= kPrintSuccess;
  return PrinterStatus{state, bits};
}

Result<PrinterStatus> QueryStatus(net::Conn& conn, std::chrono::milliseconds limit) {
  net::TimePoint deadline = net::Clock::now() + limit;
  if (Result<size_t> dropped = conn.Discard(); !dropped) return Fail(dropped.error());
  // DLE EOT 1 alone first: a printer that does not know the command gets
  // three stray bytes, not nine.
  std::array<uint8_t, 1> first{};
  constexpr std::array<uint8_t, 1> kFirst{1};
  if (Error err = ask(conn, kFirst, first, deadline); !err.ok()) return Fail(err);
  std::array<uint8_t, 2> rest{};
  constexpr std::array<uint8_t, 2> kRest{2, 4};
  if (Error err = ask(conn, kRest, rest, deadline); !err.ok()) return Fail(err);
  std::optional<uint8_t> error;
  if (rest[0] & kP2Error) {
    std::array<uint8_t, 1> cause{};
    constexpr std::array<uint8_t, 1> kCause{3};
    if (Error err = ask(conn, kCause, cause, deadline); !err.ok()) return Fail(err);
    error = cause[0];
  }
  return DecodeStatus(first[0], rest[0], rest[1], error);
}

// ---------------------------------------------------------------------------
// StateBoard

void StateBoard::SetListener(StateListener* listener) {
  std::scoped_lock lock(mu_);
  listener_ = listener;
}

StateBoard::Slot& StateBoard::slot(const std::string& name, const std::string& address) {
  Slot& s = slots_[name];
  if (s.address != address) {
    // Another printer under the same name: what was known is not about it.
    // Running jobs and the refresh mutex stay with the name.
    s.address = address;
    s.state = State::kUnknown;
    s.eposStatus = 0;
    s.seen = {};
    s.seenAt = {};
    s.quietUntil = {};
    s.everAnswered = false;
    s.told = false;
  }
  return s;
}

void StateBoard::setState(const std::string& name, Slot& s, State state, uint32_t eposStatus) {
  State from = s.state;
  s.state = state;
  s.eposStatus = eposStatus;
  s.seen = std::chrono::system_clock::now();
  s.seenAt = net::Clock::now();
  if (from == state || listener_ == nullptr) return;
  // Learning that a printer is fine, before anything else was told of it,
  // is no change worth telling.
  if (!s.told && !IsBadState(state)) return;
  s.told = true;
  listener_->StateChanged(StateChange{name, from, state, eposStatus, s.seen});
}

bool StateBoard::ShouldQuery(const std::string& name, const std::string& address) {
  std::scoped_lock lock(mu_);
  Slot& s = slot(name, address);
  return s.everAnswered || s.quietUntil == net::TimePoint{} || net::Clock::now() >= s.quietUntil;
}

void StateBoard::Answered(const std::string& name, const std::string& address, const PrinterStatus& status) {
  std::scoped_lock lock(mu_);
  Slot& s = slot(name, address);
  s.everAnswered = true;
  s.quietUntil = {};
  setState(name, s, status.state, status.eposStatus);
}

void StateBoard::NoAnswer(const std::string& name, const std::string& address) {
  std::scoped_lock lock(mu_);
  Slot& s = slot(name, address);
  if (s.everAnswered) {
    // Busy, most likely (a job ahead of the question): what it said last
    // stands, and the next job asks again, since the paper may run out
    // meanwhile.
    return;
  }
  s.quietUntil = net::Clock::now() + timings_.silentPause;
  setState(name, s, State::kUnknown, kStatusReached);
}

void StateBoard::Reached(const std::string& name, const std::string& address, bool asked) {
  std::scoped_lock lock(mu_);
  Slot& s = slot(name, address);
  // A printer no longer asked (its queries were turned off) tells nothing
  // from now on.
  if (!asked) s.everAnswered = false;
  // A state the printer told stays until it tells another; only a printer
  // that tells nothing is fresh by being reached.
  if (s.state == State::kUnreachable || s.seenAt == net::TimePoint{} || !s.everAnswered) {
    setState(name, s, State::kUnknown, kStatusReached);
  }
}

void StateBoard::Unreachable(const std::string& name, const std::string& address) {
  std::scoped_lock lock(mu_);
  setState(name, slot(name, address), State::kUnreachable, kStatusUnreachable);
}

void StateBoard::PageLost(const std::string& name, size_t page, const Error& err) {
  std::scoped_lock lock(mu_);
  if (listener_ != nullptr) listener_->PageLost(name, page, err);
}

StateBoard::JobGuard::JobGuard(StateBoard* board, std::string name) : board_(board), name_(std::move(name)) {
  if (board_ == nullptr) return;
  std::scoped_lock lock(board_->mu_);
  ++board_->slots_[name_].jobs;
}

StateBoard::JobGuard::~JobGuard() {
  if (board_ == nullptr) return;
  std::scoped_lock lock(board_->mu_);
  --board_->slots_[name_].jobs;
}

std::optional<StateEntry> StateBoard::Fresh(const std::string& name, std::chrono::milliseconds maxAge) {
  std::scoped_lock lock(mu_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::nullopt;
  const Slot& s = it->second;
  if (s.seenAt == net::TimePoint{}) return std::nullopt;
  if (s.jobs == 0 && net::Clock::now() - s.seenAt > maxAge) return std::nullopt;
  return StateEntry{name, s.state, s.eposStatus, s.seen};
}

std::vector<StateEntry> StateBoard::All() {
  std::scoped_lock lock(mu_);
  std::vector<StateEntry> out;
  for (const auto& [name, s] : slots_) {
    if (s.seenAt == net::TimePoint{}) continue;
    out.push_back(StateEntry{name, s.state, s.eposStatus, s.seen});
  }
  return out;
}

std::unique_lock<std::mutex> StateBoard::LockRefresh(const std::string& name) {
  std::mutex* m;
  {
    std::scoped_lock lock(mu_);
    m = slots_[name].refresh.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace varnel::printer
