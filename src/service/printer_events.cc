/*
 * Turns the printer state changes and lost pages that the state board reports into run-log lines
 * and queued alerts. The object registers itself as the board's listener when it is built and
 * unregisters when it is destroyed. A change to a bad state gets a WARN line and an alert, any
 * other change only an INFO line, and a lost page only an alert.
 */
#include "service/printer_events.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/runlog.h"

namespace varnel {
namespace {

// Gives the readable reason that goes into an alert's message. The return after the switch covers
// a value outside the listed enumerators, which the switch does not catch.
std::string_view describe(printer::State state) {
  using printer::State;
  switch (state) {
    case State::kPaperLow: return "paper near end";
    case State::kPaperOut: return "paper end, receipts are refused until paper is loaded";
    case State::kCoverOpen: return "cover open, receipts are refused until it is closed";
    case State::kOffline: return "off line";
    case State::kError: return "printer error";
    case State::kUnreachable: return "cannot be reached";
    case State::kReady: return "ready";
    case State::kUnknown: return "state unknown";
  }
  return "state unknown";
}

}  // namespace

PrinterEvents::PrinterEvents(RunLog& log, TaskRunner& tasks, metrics::Metrics* metrics)
    : log_(log), alerts_(log, tasks, alerts::OptionsFromEnv, metrics) {
  board_.SetListener(this);
}

// Unregistering first means the board calls neither StateChanged nor PageLost on this object once
// its destruction has begun.
PrinterEvents::~PrinterEvents() { board_.SetListener(nullptr); }

void PrinterEvents::StateChanged(const printer::StateChange& change) {
  std::string_view state = printer::StateName(change.to);
  if (printer::IsBadState(change.to)) {
    log_.logWarnf("printer state changed: printer={} state={}", change.name, state);
    // The alert carries the state's short name from StateName, while its message uses the longer
    // text from describe.
    alerts_.Send(alerts::Alert{.printer = change.name,
                               .event = "state",
                               .state = std::string(state),
                               .message = fmt::format("printer {}: {}", change.name, describe(change.to)),
                               .time = change.at});
  } else {
    log_.logInfof("printer state changed: printer={} state={}", change.name, state);
  }
}

void PrinterEvents::PageLost(const std::string& name, size_t page, const Error& err) {
  // The page arrives counted from zero and is reported counted from one. For example, page 0
  // becomes page 1 in both the alert's page field and its message.
  alerts_.Send(alerts::Alert{.printer = name,
                             .event = "page_lost",
                             .page = static_cast<int64_t>(page) + 1,
                             .message = fmt::format("printer {} lost page {}: {}", name, page + 1, err.message()),
                             .time = std::chrono::system_clock::now()});
}

}  // namespace varnel
