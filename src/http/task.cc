#include "http/task.h"

namespace varnel::http {

bool Task::promise_type::FinalAwaiter::await_suspend(Handle h) noexcept {
  promise_type& p = h.promise();
  int prev = p.state_.exchange(kDone, std::memory_order_acq_rel);
  // Nobody holds the Task: going on past the final point frees the frame.
  if (prev == kDropped) return false;
  if (prev == kWaiting) {
    // Taken out first: the callback may lead to the frame being freed.
    std::function<void()> onDone = std::move(p.onDone_);
    onDone();
  }
  return true;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Task dropped(std::move(*this));
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

Task::~Task() {
  if (!h_) return;
  int prev = h_.promise().state_.exchange(promise_type::kDropped, std::memory_order_acq_rel);
  if (prev == promise_type::kDone) h_.destroy();
}

bool Task::done() const {
  return !h_ || h_.promise().state_.load(std::memory_order_acquire) == promise_type::kDone;
}

bool Task::OnDone(std::function<void()> onDone) {
  if (!h_) return false;
  promise_type& p = h_.promise();
  // The coroutine reads onDone_ only after it sees kWaiting, so writing it
  // before the exchange is safe even while it runs on another thread.
  p.onDone_ = std::move(onDone);
  int expected = promise_type::kRunning;
  if (p.state_.compare_exchange_strong(expected, promise_type::kWaiting, std::memory_order_acq_rel)) return true;
  p.onDone_ = nullptr;
  return false;
}

std::exception_ptr Task::exception() const { return h_ ? h_.promise().exception_ : nullptr; }

}  // namespace varnel::http
