// What the service does when a printer's state changes or a page is lost:
// a run-log line for every state change, and an alert (alerts.h) for every
// change to a bad state and every lost page.
#pragma once

#include <utility>

#include "base/tasks.h"
#include "printer/printer_state.h"
#include "service/alerts.h"

namespace varnel {

class RunLog;

class PrinterEvents final : public printer::StateListener {
 public:
  // `log` and `tasks` must outlive this object's use; the alerts run as
  // tasks of `tasks`. `metrics`, when set, counts the alerts and must
  // outlive it too.
  PrinterEvents(RunLog& log, TaskRunner& tasks, metrics::Metrics* metrics = nullptr);
  ~PrinterEvents() override;
  PrinterEvents(const PrinterEvents&) = delete;
  PrinterEvents& operator=(const PrinterEvents&) = delete;

  // The board every printer of the service reports to.
  printer::StateBoard& Board() { return board_; }

  // Alerts waiting or between retries are dropped from now on, until Start.
  void Stop() { alerts_.Stop(); }
  void Start() { alerts_.Start(); }

  // "printer state changed: printer=%s state=%s" (WARN for a bad state,
  // INFO otherwise), and an alert for a bad state.
  void StateChanged(const printer::StateChange& change) override;
  // An alert.
  void PageLost(const std::string& name, size_t page, const Error& err) override;
  // Any other alert (a job's), queued as those above are.
  void SendAlert(alerts::Alert alert) { alerts_.Send(std::move(alert)); }

 private:
  RunLog& log_;
  alerts::Sender alerts_;
  printer::StateBoard board_;  // declared last: it calls the members above
};

}  // namespace varnel
