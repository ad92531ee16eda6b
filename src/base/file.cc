#include "base/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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

Result<std::string> ReadPrefix(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(pathError("open", path, errno));
  // Grown as bytes arrive, so a large maxBytes costs only what the file holds.
  std::string out;
  char buf[64 * 1024];
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes - out.size()));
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

Error ReplaceFile(const std::string& path, std::string_view data) { return ReplaceFile(path, {data}); }

Error ReplaceFile(const std::string& path, std::initializer_list<std::string_view> parts) {
  return ReplaceFile(path, std::span<const std::string_view>(parts.begin(), parts.size()));
}

Error ReplaceFile(const std::string& path, std::span<const std::string_view> parts) {
  // Unique per process and call, so two writers of one file never share a
  // temporary file; the last rename wins.
  static std::atomic<uint64_t> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = fmt::format("{}.{}.{}.{}.tmp", dir, name, ::getpid(), counter.fetch_add(1));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return pathError("open", tmp, errno);
  Error err;
  for (std::string_view data : parts) {
    if (err.ok()) err = writeAll(fd.get(), data, "write", tmp);
  }
  if (err.ok() && ::close(fd.release()) != 0) err = pathError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = pathError("rename", path, errno);
  if (!err.ok()) {
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return err;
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

void WriteStdout(std::string_view data) {
  // One write call, so concurrent lines do not interleave.
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace varnel::file
