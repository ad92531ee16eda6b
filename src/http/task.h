// The handler task: what a request handler returns. A handler written as a
// coroutine starts at once on the thread that calls it (the connection's I/O
// thread) and runs until it finishes or waits at one of the request's two
// suspension points: `co_await r.ReadBody()` and `co_await r.ToWorker()`
// (http.h). A plain function's handler returns a default Task, which has
// already finished.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <utility>

namespace varnel::http {

class Task {
 public:
  class promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // A handler that has already finished.
  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Frees a finished handler's coroutine; a handler still running frees its
  // own when it finishes, and its OnDone callback is then never called.
  ~Task();

  // True once the handler has finished. Safe from any thread.
  bool done() const;

  // Arranges for `onDone` to run once the handler finishes, on the thread
  // that finishes it. Returns false, without keeping `onDone`, when the
  // handler has finished already. Call it at most once; the Task must be
  // kept until `onDone` has run.
  bool OnDone(std::function<void()> onDone);

  // The exception that escaped the handler, or null. Only once done().
  std::exception_ptr exception() const;

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

class Task::promise_type {
 public:
  Task get_return_object() { return Task(Handle::from_promise(*this)); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept { return FinalAwaiter{}; }
  void return_void() noexcept {}
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

 private:
  friend class Task;
  enum State : int { kRunning, kWaiting, kDone, kDropped };

  // Hands the finished handler to whoever waits for it, or frees it when
  // its Task was dropped.
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    bool await_suspend(Handle h) noexcept;
    void await_resume() noexcept {}
  };

  // kRunning -> kWaiting (OnDone) -> kDone, or kRunning -> kDone; kDropped
  // when the Task goes first. The exchange on it orders onDone_.
  std::atomic<int> state_{kRunning};
  std::function<void()> onDone_;
  std::exception_ptr exception_;
};

}  // namespace varnel::http
