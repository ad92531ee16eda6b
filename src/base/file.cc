#include "base/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

Result<std::string> ReadFile(const std::string& path) {
  return ReadPrefix(path, std::numeric_limits<size_t>::max());
}

Error WriteFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (Error err = writeAll(fd.get(), data, "write", path); !err.ok()) return err;
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return Error();
}

namespace {

// The file a path names, through a symbolic link; the path itself when it
// is no link or the link cannot be resolved (then the link is replaced).
std::string resolveLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view data, std::optional<unsigned> mode) {
  const std::string target = resolveLink(path);
  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;

  // A fresh name each time (no other writer's file is reused), created
  // with 0644 so that the umask applies as to any new file.
  static std::atomic<uint64_t> counter{0};
  UniqueFd fd;
  std::string tmpPath;
  for (int attempt = 0;; ++attempt) {
    tmpPath = fmt::format("{}.tmp-{}-{}", target, ::getpid(), counter++);
    fd.reset(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() >= 0) break;
    if (errno != EEXIST || attempt == 100) return pathError("open", path, errno);
  }
  TempFile tmp(tmpPath);

  if (exists) {
    // Owner first: changing it may clear mode bits that fchmod then sets.
    // A process that may not give the file away keeps it as its own.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return pathError("chown", path, errno);
  }
  if (mode || exists) {
    mode_t bits = mode ? static_cast<mode_t>(*mode & 07777) : old.st_mode & 07777;
    if (::fchmod(fd.get(), bits) != 0) return pathError("chmod", path, errno);
  }
  if (Error err = writeAll(fd.get(), data, "write", path); !err.ok()) return err;
  if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return pathError("rename", path, errno);
  tmp.keep();

  // The rename itself reaches the disk only with the directory.
  const std::string dir = directoryOf(target);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return pathError("open", dir, errno);
  // Some file systems cannot sync a directory; the file is in place anyway.
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return pathError("sync", dir, errno);
  return Error();
}

Result<std::string> WriteNewFile(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  UniqueFd fd;
  std::string tmpPath;
  for (int attempt = 0;; ++attempt) {
    tmpPath = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter++);
    fd.reset(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() >= 0) break;
    if (errno != EEXIST || attempt == 100) return Fail(pathError("open", path, errno));
  }
  TempFile tmp(tmpPath);
  if (Error err = writeAll(fd.get(), data, "write", path); !err.ok()) return Fail(err);
  if (::fsync(fd.get()) != 0) return Fail(pathError("sync", path, errno));
  if (::close(fd.release()) != 0) return Fail(pathError("close", path, errno));

  // A link, unlike a rename, fails on a name that is taken.
  constexpr int kMaxSuffix = 99;
  std::string name = path;
  for (int n = 2;; ++n) {
    if (::link(tmp.path().c_str(), name.c_str()) == 0) break;
    if (errno != EEXIST || n > kMaxSuffix) return Fail(pathError("link", name, errno));
    name = fmt::format("{}-{}", path, n);
  }
  // The file stays under `name` alone.
  ::unlink(tmp.path().c_str());
  tmp.keep();
  const std::string dir = directoryOf(name);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Fail(pathError("open", dir, errno));
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return Fail(pathError("sync", dir, errno));
  return name;
}

namespace {

// The <pid> of a name "<prefix><pid>-<n>" made of decimal digits only, as
// ReplaceFile writes them; nullopt for any other name.
std::optional<pid_t> leftoverPid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto number = [](std::string_view digits, auto& out) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  uint64_t n = 0;
  if (!number(name.substr(0, dash), pid) || !number(name.substr(dash + 1), n) || pid <= 0) return std::nullopt;
  return pid;
}

// True when `pid` names a process other than this one that still runs (or a
// process that took over its number: then the file stays until a later start).
bool otherProcessRuns(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

LeftoverRemoval RemoveReplaceLeftovers(const std::string& path) {
  LeftoverRemoval out;
  const std::string target = resolveLink(path);
  const std::string dir = directoryOf(target);
  const std::string prefix = target.substr(target.rfind('/') + 1) + ".tmp-";  // npos + 1 is 0
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> folder(::opendir(dir.c_str()));
  if (!folder) {
    if (errno != ENOENT) out.failures.push_back(pathError("open", dir, errno));
    return out;
  }
  // Names are collected first: removing entries while reading the folder
  // may make readdir skip or repeat others.
  std::vector<std::string> found;
  for (;;) {
    errno = 0;  // readdir tells the end from an error only by errno
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) out.failures.push_back(pathError("read", dir, errno));
      break;
    }
    std::optional<pid_t> pid = leftoverPid(entry->d_name, prefix);
    if (pid && !otherProcessRuns(*pid)) found.push_back((dir == "/" ? "" : dir) + "/" + entry->d_name);
  }
  for (const std::string& leftover : found) {
    struct stat st;
    if (::lstat(leftover.c_str(), &st) != 0) {
      if (errno != ENOENT) out.failures.push_back(pathError("stat", leftover, errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlink(leftover.c_str()) != 0) {
      if (errno != ENOENT) out.failures.push_back(pathError("remove", leftover, errno));
      continue;
    }
    out.removed.push_back(leftover);
  }
  return out;
}

Error ReplaceFileNoSync(const std::string& path, std::initializer_list<std::string_view> parts) {
  return ReplaceFileNoSync(path, std::span<const std::string_view>(parts.begin(), parts.size()));
}

Error ReplaceFileNoSync(const std::string& path, std::span<const std::string_view> parts) {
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
