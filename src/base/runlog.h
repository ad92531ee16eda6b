// The run log: every message becomes one time-stamped, levelled line on
// standard output and appended to the run-log file.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace varnel {

// The file is emptied before an append once it has reached this size.
constexpr int64_t kRunLogLimit = 5 * 1024 * 1024;

class RunLog {
 public:
  // Sets the file path; empty means console only. Safe at any time.
  void SetPath(std::string path);

  template <class... Args>
  void logInfof(fmt::format_string<Args...> f, Args&&... args) {
    logf("INFO: ", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logWarnf(fmt::format_string<Args...> f, Args&&... args) {
    logf("WARN: ", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logErrorf(fmt::format_string<Args...> f, Args&&... args) {
    logf("ERROR: ", fmt::format(f, std::forward<Args>(args)...));
  }

  // Formats "[MM-DD hh:mm:ss] " + prefix + message, prints it with a line
  // feed on standard output (outside the lock) and appends it to the file.
  // Never fails towards the caller.
  void logf(std::string_view prefix, std::string_view message);

  // Appends one formatted line to the file under logMu_, emptying the file
  // first when it has reached kRunLogLimit. Failures are ignored.
  void writeLog(std::string_view msg);

  // Reads the whole file under logMu_. Fails when no path is set or the file
  // cannot be read.
  Result<std::string> ReadAll();

 private:
  std::mutex logMu_;        // guards runLogFile_ and every access to the file
  std::string runLogFile_;  // guarded by logMu_
};

// "MM-DD hh:mm:ss" of the current local time.
std::string LogTimestamp();

}  // namespace varnel
