// The run log: every message becomes one time-stamped, levelled line on
// standard output and appended to the run-log file.
//
// The file is kept open between lines, so a line is written even when the
// process has no descriptor left to open it with (the line that says so
// matters most). It is opened again after a failed write, and when its path
// names another file or none (the operator moved or deleted it): the next
// line then goes to a new file at the path, as before.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/unique_fd.h"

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

  // Appends one formatted line to the file under logMu_ in one write,
  // emptying the file first when it has reached kRunLogLimit. Failures are
  // ignored.
  void writeLog(std::string_view msg);

  // Reads the whole file under logMu_. Fails when no path is set or the file
  // cannot be read.
  Result<std::string> ReadAll();

 private:
  // The open file, opened (again) when needed; false when it cannot be.
  bool openLocked();

  std::mutex logMu_;        // guards the fields below and every access to the file
  std::string runLogFile_;
  UniqueFd fd_;             // the file at runLogFile_ when it was opened
  uint64_t dev_ = 0;        // which file fd_ is, to see it moved or deleted
  uint64_t ino_ = 0;
};

// "MM-DD hh:mm:ss" of the current local time.
std::string LogTimestamp();

}  // namespace varnel
