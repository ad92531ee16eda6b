#include "base/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace varnel::file {
namespace {

// "no such file or directory": the C library's text with a lower-case start.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error::New(kind, fmt::format("{} {}: {}", op, path, errnoText(err)));
}

Error writeAll(int fd, std::string_view data, std::string_view op, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError(op, path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(pathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (Error err = writeAll(fd.get(), data, "write", path); !err.ok()) return err;
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return Error();
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(pathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Error Truncate(const std::string& path) {
  if (::truncate(path.c_str(), 0) != 0) return pathError("truncate", path, errno);
  return Error();
}

Error AppendOnce(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return pathError("open", path, errno);
  ssize_t n;
  do {
    n = ::write(fd.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return pathError("write", path, errno);
  return Error();
}

Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string temp = path + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return pathError("open", temp, errno);
  // Set the mode explicitly: open's mode is cut by the umask, and a stale
  // temporary file keeps whatever mode it had.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return pathError("chmod", temp, errno);
  if (Error err = writeAll(fd.get(), data, "write", temp); !err.ok()) return err;
  if (::fsync(fd.get()) != 0) return pathError("sync", temp, errno);
  if (::close(fd.release()) != 0) return pathError("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return pathError("rename", path, err);
  }
  return Error();
}

Error MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Error();
  if (errno != EEXIST) return pathError("mkdir", path, errno);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", path, ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return pathError("chmod", path, errno);
  return Error();
}

void WriteStdout(std::string_view data) {
  // One write call, so concurrent lines do not interleave.
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace varnel::file
