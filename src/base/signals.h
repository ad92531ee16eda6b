// Process signals for the entry point.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace varnel::signals {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts afterwards, so that WaitForStop receives them.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; returns its number.
int WaitForStop();

// While it lives, a thread of its own waits for SIGINT and SIGTERM (blocked
// by BlockStopSignals) and calls `onSignal` with each one's number.
class StopSignalWatch {
 public:
  // Throws std::system_error when the thread cannot start.
  explicit StopSignalWatch(std::function<void(int)> onSignal);
  // Ends the wait and joins the thread; a signal that arrives meanwhile may
  // be left unhandled.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  const std::function<void(int)> onSignal_;
  std::atomic<bool> ending_{false};
  std::thread thread_;  // last: started once the fields above are set
};

}  // namespace varnel::signals
