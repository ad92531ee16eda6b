#include "http/worker_pool.h"

#include <thread>

namespace varnel::http {
namespace {

thread_local bool tlsOnWorker = false;

}  // namespace

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exitCv_.wait(lock, [&] { return threads_ == 0; });
}

bool WorkerPool::OnWorkerThread() { return tlsOnWorker; }

void WorkerPool::Post(std::function<void()> task) {
  std::scoped_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ > static_cast<int>(tasks_.size()) - 1) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

void WorkerPool::work() {
  tlsOnWorker = true;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task held before waiting
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idleExit_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  exitCv_.notify_all();
}

}  // namespace varnel::http
