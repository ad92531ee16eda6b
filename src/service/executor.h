// The service's executor: every background job (a print after the reply, a
// Telegram copy and its sends, the reload after a save, history writes) runs
// on its threads.
//
// Bound: each of kLanes lanes has at most `threads` workers, started when
// needed and kept until Stop; past that, jobs wait in a queue, in order. A
// job started from a job (a Telegram copy from a print, a send from a copy)
// goes to the next lane, so a job that waits for the jobs it started never
// waits for a worker that only it could free; jobs of the last lane must not
// wait for jobs of their own. At most `perPrinter` jobs of one printer
// (JobSpec::printer) run at once and the rest start in the order they came,
// so a printer that stalls holds a few workers, not all of them. It is more
// than one because a print job spends most of its time waiting (a redial
// pause, a slow printer's reads) while the till goes on sending: one at a
// time, a printer that drops connections would fall behind for good.
//
// Every job runs under a token of its own (CurrentCancel, base/cancel.h).
// Stop asks every job to stop, gives them a grace period, cuts those still
// running, waits for every job (queued ones run and find their token
// stopped) and joins the workers.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"

namespace varnel {

// Workers per lane, and jobs of one printer running at once.
inline constexpr int kJobThreads = 32;
inline constexpr int kPrinterJobs = 8;

class Executor {
 public:
  static constexpr int kLanes = 3;

  struct Options {
    int threads = kJobThreads;
    int perPrinter = kPrinterJobs;
    // Told, on the job's thread, what escaped a job (its name and the
    // exception's text); the job ends alone. May be empty.
    std::function<void(const std::string& job, const std::string& what)> onFailure{};
  };

  // A job that a stop cut off: it noted what it left undone
  // (CancelToken::NoteCutOff).
  struct CutOff {
    std::string name;
    std::string printer;
    int left = 0;
  };

  explicit Executor(Options options);
  // Stops without a grace period if still running.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Takes jobs from now on (after construction, and again after Stop).
  void Start();

  // Queues `job`. Fails, dropping the job, when the executor is not started
  // or has ended its stop, or when no worker exists for the job's lane and
  // none can be started.
  Error Submit(JobSpec spec, std::function<void()> job);

  // Asks every queued and running job to stop, waits up to `grace` for them,
  // cuts the rest, waits for every job to end and joins the workers.
  // Jobs started meanwhile (a copy from a stopping print) are stopped from
  // the start. Returns the jobs that noted a cut-off, in the order they
  // ended. Must not be called from a job; does nothing when not started.
  std::vector<CutOff> Stop(std::chrono::milliseconds grace);

  // Ends the grace period of a Stop in progress, or of the next one if none
  // runs yet: the jobs are cut at once. Safe from any thread; Start clears it.
  void Hurry();

  // Names of the jobs queued or running, oldest first.
  std::vector<std::string> Jobs() const;

 private:
  struct Job;
  struct Lane {
    std::deque<std::shared_ptr<Job>> ready;
    std::vector<std::thread> workers;
    int idle = 0;
    std::condition_variable wake;
  };
  enum class Phase { kStopped, kRunning, kStopping, kCutting, kEnding };

  // Puts `job` in its lane's queue and makes sure a worker will take it.
  // Under mu_.
  Error makeReady(const std::shared_ptr<Job>& job);
  void work(int lane);
  void run(Job& job);
  // The job has ended: lets the next job of its printer go. Under mu_.
  void finish(const std::shared_ptr<Job>& job);

  const Options options_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ended_;  // a job ended
  Phase phase_ = Phase::kStopped;
  bool hurry_ = false;  // Hurry was called: no grace
  uint64_t lastID_ = 0;
  std::map<uint64_t, std::shared_ptr<Job>> jobs_;  // queued or running, by age
  // Printers with a job running: how many, and the jobs waiting for one of
  // them to end.
  struct PrinterJobs {
    int running = 0;
    std::deque<std::shared_ptr<Job>> waiting;
  };
  std::map<std::string, PrinterJobs, std::less<>> printers_;
  std::array<Lane, kLanes> lanes_;
  std::vector<CutOff> cutOffs_;
};

}  // namespace varnel
