// Alerts: a small JSON document POSTed to an operator's URL when a printer
// turns to a bad state, a page is lost, a job the till was told prints
// is not printed (held or interrupted at a start), or a receipt goes to
// its printer's backup. Sent in the background
// with a few retries; printing never waits for them.
//
// The URL is named by the environment, read afresh for every alert:
//   VARNEL_ALERT_URL      http or https URL; unset or empty: no alerts
//   VARNEL_ALERT_CA_FILE  optional PEM bundle of certificate authorities
//                         trusted besides the system's own
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "base/tasks.h"
#include "service/metrics.h"

namespace varnel {

class RunLog;

namespace alerts {

inline constexpr const char* kURLVariable = settings::kAlertURL.name;
inline constexpr const char* kCAFileVariable = settings::kAlertCAFile.name;

struct Options {
  std::string url{};     // empty: alerts are off
  std::string caFile{};  // extra trusted authorities (PEM); empty for none
  std::chrono::milliseconds timeLimit{std::chrono::seconds(10)};  // one attempt
  // Pauses before the second, third... attempt; one attempt more than pauses.
  std::vector<std::chrono::milliseconds> retryPauses{std::chrono::seconds(2), std::chrono::seconds(10)};
};

// The options named by the environment.
Options OptionsFromEnv();

// What happened. JSON keys in parentheses.
struct Alert {
  std::string printer{};  // ("printer")
  // ("event") "state", "page_lost", "job_held", "job_interrupted" or
  // "receipt_moved"
  std::string event{};
  std::string state{};    // ("state") the new state, for "state"
  int64_t page = 0;       // ("page") 1-based, for "page_lost"
  std::string job{};      // ("job") the job's history id, for "job_held", "job_interrupted" and "receipt_moved"
  std::string backup{};   // ("backup") the printer that takes the receipt, for "receipt_moved"
  std::string reason{};   // ("reason") why, for "receipt_moved": a value of history::Entry::moveReason
  std::string message{};  // ("message") one line for people
  std::chrono::system_clock::time_point time{};  // ("time") local time with offset, ("time_ms") Unix ms
};

// The alert as compact JSON, no line feed. Keys of the other event are
// left out.
std::string EncodeAlert(const Alert& alert);

// Posts `body` as application/json to options.url and gives the reply's
// status. Errors: a URL that is not http or https (kInvalid), no reply
// (kNetwork, kTimeout when the time limit passed, kCancelled when the
// current job, CurrentCancel, was cut meanwhile).
Result<long> PostJSON(const Options& options, const std::string& body);

// Sends alerts one after another on a background task of `tasks`, which
// runs only while there is something to send. An alert is sent until a 2xx
// reply or the attempts are used up; the run log says when one is given
// up. At most kMaxQueued alerts wait; older ones are dropped past that.
class Sender {
 public:
  static constexpr size_t kMaxQueued = 100;
  // `log` and `tasks` must outlive the sender's task: Stop, then the
  // runner's wait for its tasks, ends it. `options` is read for each alert.
  // `metrics`, when set, counts every alert's outcome (sent, failed, or
  // dropped unsent) and must outlive the task too.
  Sender(RunLog& log, TaskRunner& tasks, std::function<Options()> options = OptionsFromEnv,
         metrics::Metrics* metrics = nullptr);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues `alert` when alerts are on; never blocks on the network.
  void Send(Alert alert);
  // Drops what waits and cuts the pauses between retries short; an attempt
  // under way goes on until its time limit, or until the job that runs it
  // is cut (CurrentCancel). Sends after Stop are dropped until Start. Each
  // alert dropped so, or cut off, is logged as
  // "alert dropped: stopping printer=%s event=%s".
  void Stop();
  void Start();

 private:
  void logDropped(const Alert& alert);
  void run();
  // Sends one alert with its retries, or until stopped.
  void deliver(const Alert& alert, const Options& options);
  // Counts one alert with that outcome, when counting.
  void count(metrics::AlertOutcome outcome);

  RunLog& log_;
  TaskRunner& tasks_;
  const std::function<Options()> options_;
  metrics::Metrics* const metrics_;
  std::mutex mu_;  // guards the fields below; taken under the state board's lock, nothing under it
  std::condition_variable wake_;
  std::deque<std::pair<Alert, Options>> queue_;
  bool running_ = false;  // a task is draining the queue
  bool stopped_ = false;
};

}  // namespace alerts
}  // namespace varnel
