#include "http/worker_pool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/no_new_threads.h"
#include "support/wait.h"

namespace varnel::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::NoNewThreads;
using testsupport::WaitUntil;

// With no worker and none startable, Post throws and keeps nothing: the task
// never runs (before, it stayed queued and a later worker resumed a handler
// that had already finished), and the pool's bound is not used up by a
// worker that never started.
void postWithoutAnyWorker() {
  WorkerPool pool(1);
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  NoNewThreads limit;
  bool threw = false;
  try {
    pool.Post([held, &ran] { ran += 1; });
  } catch (const std::system_error&) {
    threw = true;
  }
  if (!threw) NoNewThreads::fail("Post did not throw");
  if (held.use_count() != 1) NoNewThreads::fail("the refused task is still held");
  limit.Lift();
  pool.Post([&ran] { ran += 10; });
  if (!WaitUntil([&] { return ran.load() == 10; }, 5s)) NoNewThreads::fail("the next task did not run alone");
  std::exit(0);
}

// With a busy worker, a task that cannot get a worker of its own waits for
// that one.
void postBesideABusyWorker() {
  WorkerPool pool(4);
  Gate gate;
  std::atomic<int> ran{0};
  pool.Post([&] {
    gate.Wait(10s);
    ran += 1;
  });
  NoNewThreads limit;
  try {
    pool.Post([&] { ran += 10; });
  } catch (const std::system_error&) {
    NoNewThreads::fail("Post threw although a worker exists");
  }
  gate.Open();
  if (!WaitUntil([&] { return ran.load() == 11; }, 5s)) NoNewThreads::fail("the queued task did not run");
  // Ends without the exit handlers: the leak checker's, under the address
  // sanitizer, needs a thread of its own, which the limit still refuses.
  std::_Exit(0);
}

TEST(WorkerPoolDeathTest, ThreadThatCannotStartLeavesNoTaskBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(postWithoutAnyWorker(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(postBesideABusyWorker(), ::testing::ExitedWithCode(0), "");
}

// A pool freed by its own last task (a server whose last connection ends on
// a worker) finishes that task and ends without a crash or a hang.
TEST(WorkerPool, PoolFreedByItsOwnTaskEnds) {
  for (int round = 0; round < 3; ++round) {
    auto pool = std::make_shared<std::unique_ptr<WorkerPool>>(std::make_unique<WorkerPool>(2));
    std::atomic<bool> after{false};
    Gate freed;
    (*pool)->Post([pool, &after, &freed] {
      pool->reset();
      after = true;
      freed.Open();
    });
    ASSERT_TRUE(freed.Wait(5s));
    EXPECT_TRUE(after);
  }
}

}  // namespace
}  // namespace varnel::http
