/*
 * Each CancelSource shares one State with every token it hands out: the source requests stops, and
 * the tokens read them, sleep on them and register callbacks on them. The State holds two stop
 * sources. A stop sets one, and a cut sets both, so anything that waits on the stop also ends on a
 * cut. CancelScope keeps the token of the running job in a thread-local variable. Tokens without a
 * State (the default) carry an empty std::stop_token, so they never stop and their callbacks never
 * run.
 */
#include "base/cancel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace varnel {

struct CancelToken::State {
  std::stop_source stop;
  std::stop_source cut;
  // Written only by NoteCutOff, which clamps to 0 or more, so -1 stays free to mean "never noted".
  std::atomic<int> cutOffLeft{-1};  // -1: no note
};

namespace {

// Starts default-constructed, so a thread that never entered a CancelScope sees a token that never
// stops.
thread_local CancelToken current;

// Sleeps for `d` or until `token` stops; true when the whole time was slept.
bool sleepUnless(std::stop_token token, std::chrono::nanoseconds d) {
  if (token.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so wait_for returns false both on timeout and on a stop; only a
  // stop request wakes the wait, since nothing notifies this local cv, and a stop seen at the end
  // counts as not having slept the whole time.
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

}  // namespace

bool CancelToken::StopRequested() const { return state_ && state_->stop.stop_requested(); }

bool CancelToken::CutRequested() const { return state_ && state_->cut.stop_requested(); }

bool CancelToken::SleepUnlessStopped(std::chrono::nanoseconds d) const {
  // A default std::stop_token can never be stopped, so a token without State sleeps the full `d`.
  return sleepUnless(state_ ? state_->stop.get_token() : std::stop_token(), d);
}

bool CancelToken::SleepUnlessCut(std::chrono::nanoseconds d) const {
  return sleepUnless(state_ ? state_->cut.get_token() : std::stop_token(), d);
}

CancelToken::CutCallback CancelToken::OnCut(std::function<void()> onCut) const {
  return CutCallback(state_ ? state_->cut.get_token() : std::stop_token(), std::move(onCut));
}

CancelToken::CutCallback CancelToken::OnStop(std::function<void()> onStop) const {
  return CutCallback(state_ ? state_->stop.get_token() : std::stop_token(), std::move(onStop));
}

void CancelToken::NoteCutOff(int left) const {
  if (state_) state_->cutOffLeft.store(left < 0 ? 0 : left);
}

CancelSource::CancelSource() : state_(std::make_shared<CancelToken::State>()) {}

void CancelSource::RequestStop() { state_->stop.request_stop(); }

void CancelSource::Cut() {
  // Stop before cut: callbacks from OnStop run, on this thread, before those from OnCut, and no
  // moment shows a cut without a stop.
  state_->stop.request_stop();
  state_->cut.request_stop();
}

std::optional<int> CancelSource::CutOff() const {
  int left = state_->cutOffLeft.load();
  if (left < 0) return std::nullopt;
  return left;
}

const CancelToken& CurrentCancel() { return current; }

// Scopes nest: each keeps the token it displaced and its destructor puts that back, so scopes on a
// thread must end in reverse order of creation.
CancelScope::CancelScope(CancelToken token) : previous_(std::exchange(current, std::move(token))) {}

CancelScope::~CancelScope() { current = std::move(previous_); }

}  // namespace varnel
