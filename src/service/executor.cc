#include "service/executor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/cancel.h"

namespace varnel {

struct Executor::Job {
  uint64_t id;
  JobSpec spec;
  std::function<void()> fn;  // touched only by the worker that runs it
  int lane;
  CancelSource cancel;
};

namespace {

// The executor whose worker this thread is, and its lane.
thread_local const Executor* tlsExecutor = nullptr;
thread_local int tlsLane = 0;

}  // namespace

Executor::Executor(Options options) : options_(std::move(options)) {}

Executor::~Executor() { (void)Stop(std::chrono::milliseconds(0)); }

void Executor::Start() {
  std::scoped_lock lock(mu_);
  if (phase_ == Phase::kStopped) phase_ = Phase::kRunning;
  hurry_ = false;
}

Error Executor::Submit(JobSpec spec, std::function<void()> fn) {
  // A printer's jobs stay in the first lane, where the worker that ends one
  // hands the next to itself; nobody waits for a print job.
  int lane = 0;
  if (spec.printer.empty() && tlsExecutor == this) lane = std::min(tlsLane + 1, kLanes - 1);
  std::scoped_lock lock(mu_);
  if (phase_ == Phase::kStopped || phase_ == Phase::kEnding) {
    return Error::New("background work has stopped");
  }
  auto job = std::make_shared<Job>(Job{++lastID_, std::move(spec), std::move(fn), lane, CancelSource()});
  if (phase_ != Phase::kRunning) job->cancel.RequestStop();
  if (phase_ == Phase::kCutting) job->cancel.Cut();
  const std::string& printer = job->spec.printer;
  PrinterJobs* ofPrinter = printer.empty() ? nullptr : &printers_[printer];
  if (ofPrinter != nullptr && ofPrinter->running >= std::max(options_.perPrinter, 1)) {
    ofPrinter->waiting.push_back(job);
    jobs_.emplace(job->id, job);
    return Error();
  }
  if (Error err = makeReady(job); !err.ok()) {
    if (ofPrinter != nullptr && ofPrinter->running == 0) printers_.erase(printer);
    return err;
  }
  if (ofPrinter != nullptr) ++ofPrinter->running;
  jobs_.emplace(job->id, job);
  return Error();
}

Error Executor::makeReady(const std::shared_ptr<Job>& job) {
  Lane& lane = lanes_[job->lane];
  lane.ready.push_back(job);
  if (lane.idle >= static_cast<int>(lane.ready.size())) {
    lane.wake.notify_one();
    return Error();
  }
  if (static_cast<int>(lane.workers.size()) >= options_.threads) return Error();  // it waits its turn
  try {
    lane.workers.emplace_back([this, index = job->lane] { work(index); });
  } catch (const std::exception& e) {  // std::system_error, or no memory for the thread
    // A busy worker of the lane takes the job once it is free; without one
    // it would never run.
    if (lane.workers.empty()) {
      lane.ready.pop_back();
      return Error::New(fmt::format("start thread failed: {}", e.what()));
    }
  }
  return Error();
}

void Executor::work(int index) {
  tlsExecutor = this;
  tlsLane = index;
  Lane& lane = lanes_[index];
  std::unique_lock lock(mu_);
  for (;;) {
    if (lane.ready.empty()) {
      if (phase_ == Phase::kEnding) return;
      ++lane.idle;
      lane.wake.wait(lock, [&] { return !lane.ready.empty() || phase_ == Phase::kEnding; });
      --lane.idle;
      continue;
    }
    std::shared_ptr<Job> job = std::move(lane.ready.front());
    lane.ready.pop_front();
    lock.unlock();
    run(*job);
    lock.lock();
    finish(job);
  }
}

void Executor::run(Job& job) {
  CancelScope scope(job.cancel.Token());
  std::string failure;
  try {
    job.fn();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  job.fn = nullptr;  // release what the job held before it counts as ended
  if (failure.empty() || !options_.onFailure) return;
  try {
    options_.onFailure(job.spec.name, failure);
  } catch (...) {
    // Nothing is left to tell; the job still ends alone.
  }
}

void Executor::finish(const std::shared_ptr<Job>& job) {
  jobs_.erase(job->id);
  if (std::optional<int> left = job->cancel.CutOff()) cutOffs_.push_back({job->spec.name, job->spec.printer, *left});
  if (!job->spec.printer.empty()) {
    auto it = printers_.find(job->spec.printer);
    PrinterJobs& ofPrinter = it->second;
    if (ofPrinter.waiting.empty()) {
      if (--ofPrinter.running == 0) printers_.erase(it);
    } else {
      std::shared_ptr<Job> next = std::move(ofPrinter.waiting.front());
      ofPrinter.waiting.pop_front();
      // This worker is of the first lane: it takes the job if nobody else does.
      (void)makeReady(next);
    }
  }
  ended_.notify_all();
}

std::vector<Executor::CutOff> Executor::Stop(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Job>> toCut;
  {
    std::unique_lock lock(mu_);
    if (phase_ != Phase::kRunning) return {};
    phase_ = Phase::kStopping;
    for (auto& [id, job] : jobs_) job->cancel.RequestStop();
    ended_.wait_for(lock, grace, [&] { return jobs_.empty() || hurry_; });
    if (!jobs_.empty()) {
      phase_ = Phase::kCutting;
      for (auto& [id, job] : jobs_) toCut.push_back(job);
    }
  }
  // Outside the lock: a cut runs the jobs' own callbacks.
  for (const auto& job : toCut) job->cancel.Cut();
  toCut.clear();
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return jobs_.empty(); });
    phase_ = Phase::kEnding;
    for (Lane& lane : lanes_) {
      lane.wake.notify_all();
      for (std::thread& t : lane.workers) workers.push_back(std::move(t));
      lane.workers.clear();
    }
  }
  for (std::thread& t : workers) t.join();
  std::scoped_lock lock(mu_);
  phase_ = Phase::kStopped;
  return std::exchange(cutOffs_, {});
}

void Executor::Hurry() {
  std::scoped_lock lock(mu_);
  hurry_ = true;
  ended_.notify_all();
}

std::vector<std::string> Executor::Jobs() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [id, job] : jobs_) names.push_back(job->spec.name);
  return names;
}

}  // namespace varnel
