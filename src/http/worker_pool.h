// A pool of worker threads that grows while its workers are busy, so a
// handler that blocks for minutes never delays another request. Idle
// workers exit after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace varnel::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::seconds idleExit = std::chrono::seconds(30)) : idleExit_(idleExit) {}
  // Waits for every worker to finish its task and exit.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker, or on a new one when none is idle.
  void Post(std::function<void()> task);

  // True on a worker thread of any pool.
  static bool OnWorkerThread();

 private:
  void work();

  const std::chrono::seconds idleExit_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::condition_variable exitCv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace varnel::http
