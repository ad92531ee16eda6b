#include "http/worker_pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  uint64_t lastID = 0;
  std::map<uint64_t, std::thread> workers;  // running, by id
  std::vector<std::thread> exited;           // ended; joined by the next Post or the destructor
  bool queueing = false;  // tasks wait for a busy worker; reported once
  bool stopping = false;
};

namespace {

// The pool whose worker this thread is, if any, and the worker's id.
thread_local const void* tlsPool = nullptr;
thread_local uint64_t tlsWorker = 0;

// Joins the last worker of a pool that one of its own tasks destroyed: that
// worker cannot join itself. It is joined when the next one is handed over,
// or when the process exits; either way it has only its return left to do.
class Reaper {
 public:
  ~Reaper() {
    std::thread last;
    {
      std::scoped_lock lock(mu_);
      last = std::move(last_);
    }
    if (last.joinable()) last.join();
  }
  void Adopt(std::thread t) {
    std::thread previous;
    {
      std::scoped_lock lock(mu_);
      previous = std::exchange(last_, std::move(t));
    }
    if (previous.joinable()) previous.join();
  }

 private:
  std::mutex mu_;  // guards last_
  std::thread last_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
  threads.clear();
}

}  // namespace

WorkerPool::WorkerPool(int maxThreads, std::chrono::milliseconds idleExit, std::function<void()> onQueueing)
    : state_(std::make_shared<State>(maxThreads < 1 ? 1 : maxThreads, idleExit, std::move(onQueueing))) {}

WorkerPool::~WorkerPool() {
  State& s = *state_;
  std::vector<std::thread> done;
  std::thread self;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
    bool onOwnWorker = tlsPool == state_.get();
    if (onOwnWorker) {
      auto it = s.workers.find(tlsWorker);
      self = std::move(it->second);
      s.workers.erase(it);
    }
    s.exitCv.wait(lock, [&] { return s.workers.empty(); });
    done = std::move(s.exited);
  }
  joinAll(done);
  // This thread ends once the task that is destroying the pool returns.
  if (self.joinable()) reaper().Adopt(std::move(self));
}

bool WorkerPool::OnWorkerThread() { return tlsPool != nullptr; }

void WorkerPool::Post(std::function<void()> task) {
  State& s = *state_;
  bool report = false;
  std::vector<std::thread> done;
  {
    std::scoped_lock lock(s.mu);
    s.tasks.push_back(std::move(task));
    if (s.idle >= static_cast<int>(s.tasks.size())) {
      s.cv.notify_one();
    } else if (static_cast<int>(s.workers.size()) < s.maxThreads) {
      auto entry = s.workers.try_emplace(++s.lastID).first;
      try {
        // Started under the lock: the worker cannot end, and look for its
        // own entry, before the entry holds it.
        entry->second = std::thread([st = state_, id = entry->first] { work(st, id); });
      } catch (...) {
        s.workers.erase(entry);
        // A busy worker takes the task once it is free. Without one the task
        // would never run: it goes, and the caller learns why.
        if (s.workers.empty()) {
          s.tasks.pop_back();
          throw;
        }
      }
    } else {
      report = !s.queueing;
      s.queueing = true;
    }
    done = std::move(s.exited);
  }
  joinAll(done);
  if (report && s.onQueueing) s.onQueueing();
}

void WorkerPool::work(std::shared_ptr<State> st, uint64_t id) {
  State& s = *st;
  tlsPool = st.get();
  tlsWorker = id;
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
  // The destructor took this worker's thread when it ran on it.
  if (auto it = s.workers.find(id); it != s.workers.end()) {
    s.exited.push_back(std::move(it->second));
    s.workers.erase(it);
  }
  s.exitCv.notify_all();
}

}  // namespace varnel::http
