// Stopping background work from outside, in two steps, and the job that
// the current thread runs.
//
// A stop asks the work to end at its next safe point: nothing new begins (a
// page, an attempt at it, a pause, a reconnection), and a pause or a
// reconnection under way ends at once; a write under way goes on. A cut ends
// that write too: the callbacks registered with OnCut run (they shut a
// printer connection down) and every wait below ends. A cut is also a stop.
// Both are one-way, and everything here is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace varnel {

class CancelToken {
 public:
  // A token that never stops: work outside any job.
  CancelToken() = default;

  bool StopRequested() const;
  bool CutRequested() const;

  // Sleeps for `d` unless a stop comes first (at once when it came
  // already). True when the whole time was slept.
  bool SleepUnlessStopped(std::chrono::nanoseconds d) const;
  // The same, ended only by a cut.
  bool SleepUnlessCut(std::chrono::nanoseconds d) const;

  // Runs `onCut` on the cutting thread if the cut comes while the returned
  // object lives (at once, here, when it came already). Destroying the object
  // waits for an `onCut` that is running on another thread, so what `onCut`
  // uses need only outlive the object.
  using CutCallback = std::stop_callback<std::function<void()>>;
  [[nodiscard]] CutCallback OnCut(std::function<void()> onCut) const;
  // The same for a stop (which a cut also is): for waits that a stop ends
  // at once, such as a reconnection under way.
  [[nodiscard]] CutCallback OnStop(std::function<void()> onStop) const;

  // The work tells whoever stopped it how much it left undone (pages not
  // printed, for a print job). Without a note, a job that ended after a stop
  // counts as finished, not cut off.
  void NoteCutOff(int left) const;

 private:
  friend class CancelSource;
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null: never stops
};

// The stopping side of one job's token.
class CancelSource {
 public:
  CancelSource();
  CancelToken Token() const { return CancelToken(state_); }
  void RequestStop();
  void Cut();
  // What the work noted with NoteCutOff.
  std::optional<int> CutOff() const;

 private:
  std::shared_ptr<CancelToken::State> state_;
};

// The token of the background job that this thread runs (the executor sets
// it), or one that never stops. Long waits of the printers and the Telegram
// sender read it, so that a stop reaches them without every layer between
// passing it on.
const CancelToken& CurrentCancel();

// Makes `token` the current one on this thread while it lives.
class CancelScope {
 public:
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken previous_;
};

}  // namespace varnel
