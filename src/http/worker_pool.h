// The worker threads on which handlers block (dialling, printing, the
// configuration file). A task that finds no idle worker starts a new one, up
// to a bound; past the bound tasks wait in a queue, in order, and the pool
// says so once per busy spell. Idle workers exit after a while.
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
  // Lets the workers finish every task, queued ones included, and waits for
  // them to exit. Called on one of its own workers (the last task freeing
  // the pool), it waits for the others only; that worker exits on its own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Safe from any thread.
  void Post(std::function<void()> task);

  // True on a worker thread of any pool.
  static bool OnWorkerThread();

 private:
  struct State;
  static void work(std::shared_ptr<State> s);
  // Shared with the workers, which may outlive the pool by the end of the
  // task that freed it.
  std::shared_ptr<State> state_;
};

}  // namespace varnel::http
