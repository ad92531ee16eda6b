// Printer timings short enough for tests: connection attempts, write steps,
// pauses and windows in milliseconds instead of seconds and minutes.
#pragma once

#include <chrono>

#include "printer/tcp_printer.h"

namespace varnel::testsupport {

inline printer::Timings ShortTimings() {
  using namespace std::chrono_literals;
  printer::Timings t;
  t.connectTimeout = 300ms;
  t.writeStep = 200ms;
  t.writePause = 50ms;
  t.rawDeadline = 2s;
  t.redialPause = 100ms;
  t.pageDeadline = 5s;
  t.redialWindow = 1s;
  t.retryPause = 100ms;
  return t;
}

}  // namespace varnel::testsupport
