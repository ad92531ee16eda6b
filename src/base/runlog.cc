#include "base/runlog.h"

#include <ctime>

#include "base/file.h"

namespace varnel {

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return buf;
}

void RunLog::SetPath(std::string path) {
  std::scoped_lock lock(logMu_);
  runLogFile_ = std::move(path);
}

void RunLog::logf(std::string_view prefix, std::string_view message) {
  std::string msg;
  msg.reserve(prefix.size() + message.size() + 20);
  msg += '[';
  msg += LogTimestamp();
  msg += "] ";
  msg += prefix;
  msg += message;
  msg += '\n';
  file::WriteStdout(msg);
  writeLog(msg);
}

void RunLog::writeLog(std::string_view msg) {
  std::scoped_lock lock(logMu_);
  if (runLogFile_.empty()) return;
  if (auto size = file::FileSize(runLogFile_); size && *size >= kRunLogLimit) {
    (void)file::Truncate(runLogFile_);  // a failure only means the file grows on
  }
  // A failed append only loses the file line; the console has it.
  (void)file::AppendOnce(runLogFile_, msg);
}

Result<std::string> RunLog::ReadAll() {
  std::scoped_lock lock(logMu_);
  if (runLogFile_.empty()) return Fail(Error::New(ErrorKind::kNotFound, "no run log"));
  return file::ReadFile(runLogFile_);
}

}  // namespace varnel
