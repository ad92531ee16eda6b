// Background tasks: the interface through which lower layers (the print job,
// the Telegram sender) start work on threads of their own without knowing
// who owns and waits for those threads, and a small owner for callers that
// wait for their tasks themselves.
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

#include "base/error.h"

namespace varnel {

// Starts tasks on threads that it owns and waits for. The service is the
// production runner: it tracks every task, waits for them when it stops and
// logs what a task throws.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `task` on a thread of its own and returns at once. `name` says what
  // the task does, in lower case with key=value details ("telegram copy
  // printer=bar"); it names the task in log lines. Fails only when no thread
  // can be started; the task is then dropped without running. An exception
  // that escapes `task` ends that task only.
  virtual Error Go(std::string name, std::function<void()> task) = 0;
};

// A runner that joins all its threads when it is destroyed: for a caller
// that waits for its tasks anyway (a send outside the service). Tasks may
// start further tasks on the same group until the last of them has ended.
class ThreadGroup final : public TaskRunner {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() override { Wait(); }

  Error Go(std::string name, std::function<void()> task) override {
    std::scoped_lock lock(mu_);
    try {
      threads_.emplace_back([name = std::move(name), task = std::move(task)] {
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
