// The worker threads on which handlers block (dialling, printing, the
// configuration file). A task that finds no idle worker starts a new one, up
// to a bound; past the bound tasks wait in a queue, in order, and the pool
// says so once per busy spell. Idle workers exit after a while. Every worker
// is joined: by the pool's destructor, or by the next Post after it exited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace varnel::http {

class WorkerPool {
 public:
  // `onQueueing` is called, outside the pool's lock, when a task has to
  // wait because all `maxThreads` workers are busy and no task was waiting.
  explicit WorkerPool(int maxThreads, std::chrono::milliseconds idleExit = std::chrono::seconds(30),
                      std::function<void()> onQueueing = {});
  // Lets the workers finish every task, queued ones included, and joins
  // them. Called on one of its own workers (the last task freeing the pool),
  // it joins the others; that worker is joined once it has ended, by the
  // next pool freed that way or when the process exits.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Safe from any thread. When no worker exists
  // and none can be started (the process's thread limit), throws the
  // std::system_error of the thread start and keeps nothing of `task`: it
  // will never run. When a worker exists but another cannot be started, the
  // task waits in the queue for a busy one.
  void Post(std::function<void()> task);

  // True on a worker thread of any pool.
  static bool OnWorkerThread();

 private:
  struct State;
  static void work(std::shared_ptr<State> s, uint64_t id);
  // Shared with the workers, which may outlive the pool by the end of the
  // task that freed it.
  std::shared_ptr<State> state_;
};

}  // namespace varnel::http
