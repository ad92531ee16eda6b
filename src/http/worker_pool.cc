#include "http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varnel::http {

struct WorkerPool::State {
  State(int max, std::chrono::milliseconds idle, std::function<void()> queueing)
      : maxThreads(max), idleExit(idle), onQueueing(std::move(queueing)) {}

  const int maxThreads;
  const std::chrono::milliseconds idleExit;
  const std::function<void()> onQueueing;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::condition_variable exitCv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;
  int threads = 0;
  bool queueing = false;  // tasks wait for a busy worker; reported once
  bool stopping = false;
};

namespace {

// The pool whose worker this thread is, if any.
thread_local const void* tlsPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(int maxThreads, std::chrono::milliseconds idleExit, std::function<void()> onQueueing)
    : state_(std::make_shared<State>(maxThreads < 1 ? 1 : maxThreads, idleExit, std::move(onQueueing))) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  int self = tlsPool == state_.get() ? 1 : 0;
  state_->exitCv.wait(lock, [&] { return state_->threads == self; });
}

bool WorkerPool::OnWorkerThread() { return tlsPool != nullptr; }

void WorkerPool::Post(std::function<void()> task) {
  bool report = false;
  {
    std::scoped_lock lock(state_->mu);
    State& s = *state_;
    s.tasks.push_back(std::move(task));
    if (s.idle >= static_cast<int>(s.tasks.size())) {
      s.cv.notify_one();
      return;
    }
    if (s.threads < s.maxThreads) {
      ++s.threads;
      // Counted in `threads` and waited for by the destructor, so the pool
      // owns it although it is not joined.
      std::thread([st = state_] { work(st); }).detach();
      return;
    }
    report = !s.queueing;
    s.queueing = true;
  }
  if (report && state_->onQueueing) state_->onQueueing();
}

void WorkerPool::work(std::shared_ptr<State> st) {
  State& s = *st;
  tlsPool = st.get();
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!s.tasks.empty()) {
      auto task = std::move(s.tasks.front());
      s.tasks.pop_front();
      if (s.tasks.empty()) s.queueing = false;
      lock.unlock();
      task();
      task = nullptr;  // release what the task held before waiting
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle;
    bool woke = s.cv.wait_for(lock, s.idleExit, [&] { return !s.tasks.empty() || s.stopping; });
    --s.idle;
    if (!woke) break;
  }
  --s.threads;
  s.exitCv.notify_all();
}

}  // namespace varnel::http
