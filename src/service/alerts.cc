#include "service/alerts.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/cancel.h"
#include "base/env.h"
#include "base/json.h"
#include "base/runlog.h"
#include "base/strings.h"
#include "tgsend/curl_transfer.h"

namespace varnel::alerts {
namespace {

// Bytes of a reply that are read; the receiver's answer is not used.
constexpr size_t kMaxReplyBytes = 4096;

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* body = static_cast<std::string*>(userp);
  size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer; the status is known by then
  body->append(data, n);
  return n;
}

// Ends the post once the job it runs in is cut, as the Telegram sends are
// (libcurl asks at least once a second, also while it waits for a reply).
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(data)->CutRequested() ? 1 : 0;
}

std::string envValue(const settings::Setting& s) { return std::string(strings::TrimSpace(env::Text(s))); }

// "2025-12-16T10:04:05+07:00" in the machine's zone.
std::string localTimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string_view text(buf, n);
  if (text.size() < 5) return std::string(text);
  // +0700 -> +07:00, built in order: g++ 12 takes an insert's inlined copy
  // for an overlapping one (-Wrestrict) at -O2.
  std::string out(text.substr(0, text.size() - 2));
  out += ':';
  out += text.substr(text.size() - 2);
  return out;
}

}  // namespace

Options OptionsFromEnv() {
  Options o;
  o.url = envValue(settings::kAlertURL);
  o.caFile = envValue(settings::kAlertCAFile);
  return o;
}

std::string EncodeAlert(const Alert& a) {
  std::string out = "{\"printer\":";
  json::AppendQuoted(out, a.printer);
  out += ",\"event\":";
  json::AppendQuoted(out, a.event);
  if (a.event == "page_lost") {
    out += fmt::format(",\"page\":{}", a.page);
  } else if (!a.job.empty()) {
    out += ",\"job\":";
    json::AppendQuoted(out, a.job);
    if (a.event == "receipt_moved") {
      out += fmt::format(",\"backup\":{},\"reason\":{}", json::Quote(a.backup), json::Quote(a.reason));
    }
  } else {
    out += ",\"state\":";
    json::AppendQuoted(out, a.state);
  }
  out += ",\"message\":";
  json::AppendQuoted(out, a.message);
  out += ",\"time\":";
  json::AppendQuoted(out, localTimeText(a.time));
  out += fmt::format(",\"time_ms\":{}}}",
                     std::chrono::duration_cast<std::chrono::milliseconds>(a.time.time_since_epoch()).count());
  return out;
}

Result<long> PostJSON(const Options& options, const std::string& body) {
  const std::string& url = options.url;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail(Error::New(ErrorKind::kInvalid, fmt::format("{} must be an http or https URL", kURLVariable)));
  }
  Result<std::unique_ptr<tgsend::Transfer>> transfer = tgsend::Transfer::Open(
      {url, options.caFile, kCAFileVariable, options.timeLimit, {"Content-Type: application/json"}});
  if (!transfer) return Fail(transfer.error());
  CURL* h = (*transfer)->Handle();
  std::string reply;
  // Redirects are not followed: the receiver is the operator's, and a POST
  // that wanders elsewhere is not what was asked for.
  bool set = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, &CurrentCancel()) == CURLE_OK;
  if (!set) return Fail(Error::New("cannot configure the transfer"));
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A reply cut short after its status line still tells the outcome.
  if (rc != CURLE_OK && status == 0) {
    return Fail(Error::New(tgsend::Transfer::FailureKind(rc), (*transfer)->FailureText(rc)));
  }
  return status;
}

Sender::Sender(RunLog& log, TaskRunner& tasks, std::function<Options()> options, metrics::Metrics* metrics)
    : log_(log), tasks_(tasks), options_(std::move(options)), metrics_(metrics) {}

void Sender::count(metrics::AlertOutcome outcome) {
  if (metrics_ != nullptr) metrics_->CountAlert(outcome);
}

void Sender::Send(Alert alert) {
  Options options = options_();
  if (options.url.empty()) return;
  bool stopped = false;
  bool start = false;
  bool full = false;
  {
    std::scoped_lock lock(mu_);
    stopped = stopped_;
    if (!stopped) {
      if (queue_.size() >= kMaxQueued) {
        queue_.pop_front();
        full = true;
      }
      queue_.emplace_back(std::move(alert), std::move(options));
      start = !running_;
      running_ = true;
    }
  }
  if (stopped) return logDropped(alert);  // not moved from: it was not queued
  if (full) {
    count(metrics::AlertOutcome::kDropped);
    log_.logWarnf("alert dropped: queue full count={}", kMaxQueued);
  }
  if (!start) return;
  // A task that cannot start is logged by Go; the next alert tries again.
  if (Error err = tasks_.Go("alert send", [this] { run(); }); !err.ok()) {
    std::scoped_lock lock(mu_);
    running_ = false;
  }
}

void Sender::Stop() {
  std::deque<std::pair<Alert, Options>> dropped;
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  for (const auto& entry : dropped) logDropped(entry.first);
}

void Sender::Start() {
  std::scoped_lock lock(mu_);
  stopped_ = false;
}

void Sender::logDropped(const Alert& alert) {
  count(metrics::AlertOutcome::kDropped);
  log_.logWarnf("alert dropped: stopping printer={} event={}", alert.printer, alert.event);
}

void Sender::run() {
  for (;;) {
    std::pair<Alert, Options> next;
    {
      std::scoped_lock lock(mu_);
      if (queue_.empty() || stopped_) {
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(next.first, next.second);
  }
}

void Sender::deliver(const Alert& alert, const Options& options) {
  const std::string body = EncodeAlert(alert);
  Error last;
  for (size_t attempt = 0; attempt <= options.retryPauses.size(); ++attempt) {
    if (attempt > 0) {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, options.retryPauses[attempt - 1], [&] { return stopped_; })) {
        lock.unlock();
        return logDropped(alert);
      }
    }
    Result<long> status = PostJSON(options, body);
    if (status && *status >= 200 && *status < 300) {
      count(metrics::AlertOutcome::kSent);
      return;
    }
    // A post cut off by the stop: the receiver may never have seen it.
    if (!status && status.error().Is(ErrorKind::kCancelled)) return logDropped(alert);
    last = status ? Error::New(fmt::format("status {}", *status)) : status.error();
    if (!status && status.error().Is(ErrorKind::kInvalid)) break;  // no retry mends the URL
  }
  count(metrics::AlertOutcome::kFailed);
  log_.logErrorf("alert send failed: printer={} event={} err={}", alert.printer, alert.event, last);
}

}  // namespace varnel::alerts
