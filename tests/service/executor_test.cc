#include "service/executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "support/wait.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::WaitUntil;

constexpr auto kWait = 10s;  // upper bound of every wait

// Counts jobs running at once and keeps the highest count and the order in
// which jobs began.
class Running {
 public:
  void Begin(const std::string& name) {
    std::scoped_lock lock(mu_);
    ++now_;
    most_ = std::max(most_, now_);
    began_.push_back(name);
  }
  void End() {
    std::scoped_lock lock(mu_);
    --now_;
  }
  int most() {
    std::scoped_lock lock(mu_);
    return most_;
  }
  std::vector<std::string> began() {
    std::scoped_lock lock(mu_);
    return began_;
  }
  size_t count() {
    std::scoped_lock lock(mu_);
    return began_.size();
  }

 private:
  std::mutex mu_;  // guards the fields below
  int now_ = 0;
  int most_ = 0;
  std::vector<std::string> began_;
};

TEST(Executor, RunsAtMostItsBoundAndQueuesTheRest) {
  Executor e(Executor::Options{.threads = 2});
  e.Start();
  Gate gate;
  Running running;
  for (int i = 0; i < 6; ++i) {
    std::string name = "job " + std::to_string(i);
    ASSERT_TRUE(e.Submit({.name = name}, [&, name] {
                   running.Begin(name);
                   gate.Wait(kWait);
                   running.End();
                 }).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return running.count() == 2; }, kWait));
  EXPECT_EQ(e.Jobs().size(), 6u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return e.Jobs().empty(); }, kWait));
  EXPECT_EQ(running.most(), 2);
  EXPECT_EQ(running.count(), 6u);
  // Every queued job ran once. Two workers take them in order, but which of
  // the two records its start first is a race, so the order is not checked.
  std::vector<std::string> began = running.began();
  std::vector<std::string> queued(began.begin() + 2, began.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"job 2", "job 3", "job 4", "job 5"}));
}

// Past its bound, a printer's jobs wait and start in order; another
// printer's jobs and jobs without a printer do not wait for them.
TEST(Executor, OnePrintersJobsRunOneAtATimeInOrder) {
  Executor e(Executor::Options{.threads = 4, .perPrinter = 1});
  e.Start();
  Gate kitchen;
  Running onKitchen;
  std::atomic<int> others{0};
  for (int i = 0; i < 3; ++i) {
    std::string name = "kitchen " + std::to_string(i);
    ASSERT_TRUE(e.Submit({.name = name, .printer = "kitchen"}, [&, name] {
                   onKitchen.Begin(name);
                   kitchen.Wait(kWait);
                   onKitchen.End();
                 }).ok());
  }
  ASSERT_TRUE(e.Submit({.name = "bar", .printer = "bar"}, [&] { ++others; }).ok());
  ASSERT_TRUE(e.Submit({.name = "copy"}, [&] { ++others; }).ok());
  ASSERT_TRUE(WaitUntil([&] { return others == 2; }, kWait));
  EXPECT_EQ(onKitchen.count(), 1u);
  kitchen.Open();
  ASSERT_TRUE(WaitUntil([&] { return e.Jobs().empty(); }, kWait));
  EXPECT_EQ(onKitchen.most(), 1);
  EXPECT_EQ(onKitchen.began(), (std::vector<std::string>{"kitchen 0", "kitchen 1", "kitchen 2"}));
}

// With a bound above one, that many of a printer's jobs run at once and the
// rest wait until one ends.
TEST(Executor, RunsAPrintersJobsUpToItsBound) {
  Executor e(Executor::Options{.threads = 8, .perPrinter = 2});
  e.Start();
  Gate kitchen;
  Running onKitchen;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(e.Submit({.name = "kitchen " + std::to_string(i), .printer = "kitchen"}, [&, i] {
                   onKitchen.Begin("kitchen " + std::to_string(i));
                   kitchen.Wait(kWait);
                   onKitchen.End();
                 }).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return onKitchen.count() == 2; }, kWait));
  ASSERT_TRUE(e.Submit({.name = "bar", .printer = "bar"}, [&] { onKitchen.Begin("bar"); onKitchen.End(); }).ok());
  ASSERT_TRUE(WaitUntil([&] { return onKitchen.count() == 3; }, kWait));
  EXPECT_EQ(onKitchen.began().back(), "bar");
  kitchen.Open();
  ASSERT_TRUE(WaitUntil([&] { return e.Jobs().empty(); }, kWait));
  EXPECT_EQ(onKitchen.count(), 6u);
  EXPECT_LE(onKitchen.most(), 3);  // two of the kitchen's and the bar's
}

// A job that waits for jobs it started (a copy waiting for its sends) does
// not wait for a worker that only it could free, even with one worker per
// lane and every lane in use.
TEST(Executor, JobsWaitingForTheirOwnJobsDoNotDeadlock) {
  Executor e(Executor::Options{.threads = 1});
  e.Start();
  std::atomic<int> leaves{0};
  auto waitFor = [](std::vector<std::future<void>>& started) {
    for (auto& f : started) f.wait();
  };
  std::promise<void> done;
  ASSERT_TRUE(e.Submit({.name = "print"}, [&] {
                 std::vector<std::future<void>> copies;
                 for (int c = 0; c < 2; ++c) {
                   auto copy = std::make_shared<std::promise<void>>();
                   copies.push_back(copy->get_future());
                   ASSERT_TRUE(e.Submit({.name = "copy"}, [&, copy] {
                                  std::vector<std::future<void>> sends;
                                  for (int s = 0; s < 3; ++s) {
                                    auto send = std::make_shared<std::promise<void>>();
                                    sends.push_back(send->get_future());
                                    ASSERT_TRUE(e.Submit({.name = "send"}, [&, send] {
                                                   ++leaves;
                                                   send->set_value();
                                                 }).ok());
                                  }
                                  waitFor(sends);
                                  copy->set_value();
                                }).ok());
                 }
                 waitFor(copies);
                 done.set_value();
               }).ok());
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(leaves, 6);
}

TEST(Executor, JobThatThrowsIsReportedAndEndsAlone) {
  std::mutex mu;
  std::vector<std::string> failures;
  Executor e(Executor::Options{.threads = 1, .onFailure = [&](const std::string& job, const std::string& what) {
                                 std::scoped_lock lock(mu);
                                 failures.push_back(job + ": " + what);
                               }});
  e.Start();
  ASSERT_TRUE(e.Submit({.name = "throws"}, [] { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(e.Submit({.name = "throws int"}, [] { throw 42; }).ok());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(e.Submit({.name = "after"}, [&] { ran = true; }).ok());
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, kWait));
  std::scoped_lock lock(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"throws: boom", "throws int: unknown exception"}));
}

// Stop: a job between pages ends at once; a job in the middle of a write
// gets the grace period, then is cut; queued jobs run with their token
// stopped; what noted a cut-off is reported; every job has ended and every
// worker is joined when Stop returns.
TEST(Executor, StopAsksThenCutsAndReportsWhatWasCutOff) {
  Executor e(Executor::Options{.threads = 1});
  e.Start();
  Gate inWrite;
  std::atomic<bool> quickSawStop{false}, queuedSawStop{false};
  // Lane 0 has one worker: the writer runs, the other two wait behind it.
  ASSERT_TRUE(e.Submit({.name = "epos print printer=kitchen", .printer = "kitchen"}, [&] {
                 const CancelToken& cancel = CurrentCancel();
                 inWrite.Open();
                 // A write that never ends by itself: only the cut ends it.
                 while (cancel.SleepUnlessCut(kWait)) {
                 }
                 cancel.NoteCutOff(3);
               }).ok());
  ASSERT_TRUE(e.Submit({.name = "queued print", .printer = "bar"}, [&] {
                 queuedSawStop = CurrentCancel().StopRequested();
                 if (queuedSawStop) CurrentCancel().NoteCutOff(2);
               }).ok());
  ASSERT_TRUE(e.Submit({.name = "history save"}, [&] { quickSawStop = CurrentCancel().StopRequested(); }).ok());
  ASSERT_TRUE(inWrite.Wait(kWait));

  auto start = std::chrono::steady_clock::now();
  std::vector<Executor::CutOff> cut = e.Stop(300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, kWait);
  EXPECT_TRUE(queuedSawStop);
  EXPECT_TRUE(quickSawStop);
  EXPECT_TRUE(e.Jobs().empty());
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].name, "epos print printer=kitchen");
  EXPECT_EQ(cut[0].printer, "kitchen");
  EXPECT_EQ(cut[0].left, 3);
  EXPECT_EQ(cut[1].printer, "bar");
  EXPECT_EQ(cut[1].left, 2);

  // Stopped: nothing is taken until the next Start.
  EXPECT_FALSE(e.Submit({.name = "late"}, [] {}).ok());
  EXPECT_TRUE(e.Stop(0ms).empty());
  e.Start();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(e.Submit({.name = "again"}, [&] { ran = !CurrentCancel().StopRequested(); }).ok());
  ASSERT_TRUE(WaitUntil([&] { return e.Jobs().empty(); }, kWait));
  EXPECT_TRUE(ran);
}

// Jobs that end within the grace period are not cut, and a job started by
// a stopping job (a copy from a print) starts stopped.
TEST(Executor, StopWaitsForJobsThatEndWithinTheGrace) {
  Executor e(Executor::Options{.threads = 2});
  e.Start();
  Gate started;
  std::atomic<bool> childStopped{false}, finished{false};
  ASSERT_TRUE(e.Submit({.name = "page", .printer = "kitchen"}, [&] {
                 started.Open();
                 // The page being written finishes after the stop came.
                 while (!CurrentCancel().StopRequested()) std::this_thread::sleep_for(1ms);
                 std::this_thread::sleep_for(50ms);
                 (void)e.Submit({.name = "copy"}, [&] { childStopped = CurrentCancel().StopRequested(); });
                 finished = !CurrentCancel().CutRequested();
               }).ok());
  ASSERT_TRUE(started.Wait(kWait));
  std::vector<Executor::CutOff> cut = e.Stop(kWait);
  EXPECT_TRUE(cut.empty());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(childStopped);
}

// Hurry ends the grace at once, whether it comes before the stop or while
// the stop waits: a job that only a cut ends is cut and reported. The next
// Start forgets it.
TEST(Executor, HurryCutsWithoutTheGrace) {
  for (bool beforeStop : {true, false}) {
    SCOPED_TRACE(beforeStop ? "hurried before the stop" : "hurried during the stop");
    Executor e(Executor::Options{.threads = 1});
    e.Start();
    Gate inWrite, stopSeen;
    ASSERT_TRUE(e.Submit({.name = "label print", .printer = "labels"}, [&] {
                   const CancelToken& cancel = CurrentCancel();
                   inWrite.Open();
                   while (!cancel.StopRequested()) std::this_thread::sleep_for(1ms);
                   stopSeen.Open();
                   // A write that never ends by itself: only the cut ends it.
                   while (cancel.SleepUnlessCut(kWait)) {
                   }
                   cancel.NoteCutOff(1);
                 }).ok());
    ASSERT_TRUE(inWrite.Wait(kWait));
    if (beforeStop) e.Hurry();
    // A grace far above the wait bound: only Hurry ends it in time.
    auto stopped = std::async(std::launch::async, [&] { return e.Stop(10 * kWait); });
    ASSERT_TRUE(stopSeen.Wait(kWait));
    if (!beforeStop) e.Hurry();
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
    std::vector<Executor::CutOff> cut = stopped.get();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].name, "label print");

    // A later stop has its grace again.
    e.Start();
    std::atomic<bool> finished{false};
    ASSERT_TRUE(e.Submit({.name = "page"}, [&] {
                   while (!CurrentCancel().StopRequested()) std::this_thread::sleep_for(1ms);
                   std::this_thread::sleep_for(50ms);
                   finished = !CurrentCancel().CutRequested();
                 }).ok());
    EXPECT_TRUE(e.Stop(kWait).empty());
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace varnel
