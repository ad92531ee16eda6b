// Background tasks: the interface through which lower layers (the print job,
// the Telegram sender) hand work to the service's executor without knowing
// it, and a small owner of threads for callers that wait for their tasks
// themselves.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/error.h"

namespace varnel {

// What a background job is, for whoever runs it.
struct JobSpec {
  // What the job does, in lower case with key=value details ("epos print
  // printer=bar"); it names the job in log lines.
  std::string name;
  // The printer the job writes to, by its registry name: the runner may
  // bound how many jobs of one printer run at once. Empty: none.
  std::string printer{};
};

// Runs tasks on threads that it owns and joins. The service is the
// production runner: its executor bounds the threads, stops the tasks when
// the service stops (CurrentCancel, base/cancel.h) and logs what a task
// throws.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `task` in the background and returns at once; `name` as in JobSpec.
  // Fails only when the task cannot be run at all (the runner has stopped,
  // or no thread can be started); the task is then dropped without
  // running. An exception that escapes `task` ends that task only.
  virtual Error Go(std::string name, std::function<void()> task) = 0;
};

// A runner that joins all its threads when it is destroyed: for a caller
// that waits for its tasks anyway (a send outside the service). Tasks may
// start further tasks on the same group until the last of them has ended.
// Each task runs under the token that was current where it was started.
class ThreadGroup final : public TaskRunner {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() override { Wait(); }

  Error Go(std::string name, std::function<void()> task) override {
    std::scoped_lock lock(mu_);
    try {
      threads_.emplace_back([name = std::move(name), task = std::move(task), cancel = CurrentCancel()] {
        CancelScope scope(cancel);
        try {
          task();
        } catch (const std::exception& e) {
          // There is no run log down here; standard error keeps the trace.
          fmt::print(stderr, "task {} failed: {}\n", name, e.what());
        } catch (...) {
          fmt::print(stderr, "task {} failed: unknown exception\n", name);
        }
      });
    } catch (const std::system_error& e) {
      return Error::New(fmt::format("start task failed: {}", e.what()));
    }
    return Error();
  }

  // Joins every thread started so far, and those they start meanwhile.
  void Wait() {
    for (;;) {
      std::thread t;
      {
        std::scoped_lock lock(mu_);
        if (threads_.empty()) return;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      t.join();
    }
  }

 private:
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace varnel
