// What the service does when a printer's state changes: a run-log line
// for every change.
#pragma once

#include <cstddef>
#include <string>

#include "printer/printer_state.h"

namespace varnel {

class RunLog;

class PrinterEvents final : public printer::StateListener {
 public:
  // `log` must outlive this object's use.
  explicit PrinterEvents(RunLog& log);
  ~PrinterEvents() override;
  PrinterEvents(const PrinterEvents&) = delete;
  PrinterEvents& operator=(const PrinterEvents&) = delete;

  // The board every printer of the service reports to.
  printer::StateBoard& Board() { return board_; }

  // "printer state changed: printer=%s state=%s" (WARN for a bad state,
  // INFO otherwise).
  void StateChanged(const printer::StateChange& change) override;
  // Nothing: the job's history entry keeps lost pages.
  void PageLost(const std::string& name, size_t page, const Error& err) override;

 private:
  RunLog& log_;
  printer::StateBoard board_;  // declared last: it calls the members above
};

}  // namespace varnel
