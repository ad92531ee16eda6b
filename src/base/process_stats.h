// The process's own figures (memory, CPU time, file descriptors, start
// time), read from /proc at the moment they are asked for.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace varnel::proc {

struct ProcessStats {
  double cpuSeconds = 0;        // user and system time
  int64_t residentBytes = 0;    // resident set size
  int64_t virtualBytes = 0;     // virtual memory size
  double startTimeSeconds = 0;  // Unix time the process started
  int64_t openFds = 0;          // open file descriptors
  int64_t maxFds = 0;           // the soft limit of open file descriptors
};

// Reads this process's figures from /proc/self and its limits.
Result<ProcessStats> ReadProcessStats();

// The figures of /proc/<pid>/stat (`stat`) with the machine's boot time in
// Unix seconds, the clock ticks per second and the page size; the file
// descriptor fields are left at 0. kInvalid when `stat` cannot be read.
Result<ProcessStats> ParseProcStat(std::string_view stat, int64_t bootTime, int64_t ticksPerSecond,
                                   int64_t pageSize);

}  // namespace varnel::proc
