// Waiting with a deadline for something a background task does, such as a
// line it writes to the run log, and a gate that holds a task until the
// test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/log_messages.h"

namespace varnel::testsupport {

// Polls `done` every 5 ms until it holds (true) or `limit` has passed (false).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the text that `read` gives (a run log, say) holds `needle` at
// least `count` times.
inline bool WaitForText(const std::function<std::string()>& read, std::string_view needle, size_t count,
                        std::chrono::milliseconds limit) {
  return WaitUntil([&] { return CountOf(read(), needle) >= count; }, limit);
}

// A gate that background work waits at until the test opens it. Thread-safe.
class Gate {
 public:
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate opens or `timeout` passes; answers whether it opened.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace varnel::testsupport
