#include "base/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (path != runLogFile_) fd_.reset();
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

bool RunLog::openLocked() {
  // Asking by path needs no descriptor: the check works when none is left.
  struct stat atPath {};
  if (fd_.get() >= 0 && ::stat(runLogFile_.c_str(), &atPath) == 0 && atPath.st_dev == dev_ &&
      atPath.st_ino == ino_) {
    return true;
  }
  UniqueFd fd(::open(runLogFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
    // The file that was open, moved or not, still takes the line.
    return fd_.get() >= 0;
  }
  fd_ = std::move(fd);
  dev_ = opened.st_dev;
  ino_ = opened.st_ino;
  return true;
}

void RunLog::writeLog(std::string_view msg) {
  std::scoped_lock lock(logMu_);
  if (runLogFile_.empty()) return;
  // A file that cannot be opened only loses the file line; the console has it.
  if (!openLocked()) return;
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && st.st_size >= kRunLogLimit) {
    (void)::ftruncate(fd_.get(), 0);  // a failure only means the file grows on
  }
  ssize_t n;
  do {
    n = ::write(fd_.get(), msg.data(), msg.size());
  } while (n < 0 && errno == EINTR);
  // The next line opens the file again.
  if (n < 0) fd_.reset();
}

Result<std::string> RunLog::ReadAll() {
  std::scoped_lock lock(logMu_);
  if (runLogFile_.empty()) return Fail(Error::New(ErrorKind::kNotFound, "no run log"));
  return file::ReadFile(runLogFile_);
}

}  // namespace varnel
