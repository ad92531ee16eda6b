#include "service/printer_events.h"

#include <string>

#include "service/runlog.h"

namespace varnel {

PrinterEvents::PrinterEvents(RunLog& log) : log_(log) { board_.SetListener(this); }

PrinterEvents::~PrinterEvents() { board_.SetListener(nullptr); }

void PrinterEvents::StateChanged(const printer::StateChange& change) {
  std::string_view state = printer::StateName(change.to);
  if (printer::IsBadState(change.to)) {
    log_.logWarnf("printer state changed: printer={} state={}", change.name, state);
  } else {
    log_.logInfof("printer state changed: printer={} state={}", change.name, state);
  }
}

void PrinterEvents::PageLost(const std::string&, size_t, const Error&) {}

}  // namespace varnel
