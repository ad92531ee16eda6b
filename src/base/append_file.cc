/*
 * Appends records to one file, flushes it on demand and reads ranges back by position. Open takes
 * the file's current size. Append writes its parts from that size on, loops over partial writes,
 * and truncates back to the start if a write fails. Sync and StartWriteback act on the open
 * descriptor, while SyncFile and ReadAt reopen the path on each call. Errors name the operation,
 * path and system message.
 */
#include "base/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace varnel::file {

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  // ENOENT is the only errno mapped to kNotFound; every other errno becomes kOther.
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error::New(kind, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(sysError("open", path, errno));
  struct stat st {};
  // The size comes from fstat, so offsets returned by Append continue after whatever the file
  // already held.
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", path, errno));
  return std::unique_ptr<AppendFile>(new AppendFile(path, std::move(fd), static_cast<int64_t>(st.st_size)));
}

Result<int64_t> AppendFile::Append(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  size_t total = 0;
  for (std::string_view p : parts) {
    // Empty parts are skipped, so an all-empty call writes nothing and returns the current size.
    if (p.empty()) continue;
    iov.push_back({const_cast<char*>(p.data()), p.size()});
    total += p.size();
  }
  const int64_t start = size_;
  size_t done = 0;
  size_t first = 0;
  while (done < total) {
    // At most IOV_MAX parts go into one call; more parts take further calls.
    ssize_t n = ::writev(fd_.get(), iov.data() + first, static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves zero bytes sets no errno, so it is reported as ENOSPC.
      int err = n < 0 ? errno : ENOSPC;
      // What went in of this record would read as a torn record: cut it.
      if (done > 0) (void)::ftruncate(fd_.get(), start);
      return Fail(sysError("write", path_, err));
    }
    done += static_cast<size_t>(n);
    // Steps past the parts written whole; the part written in part is
    // shortened to its rest.
    size_t left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // For parts of 5 and 7 bytes and n = 8, the first part is passed, left is 3, and the second
    // part resumes 3 bytes in with 4 bytes left.
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  // size_ moves only on success, so a failed Append leaves Size as it was.
  size_ = start + static_cast<int64_t>(total);
  return start;
}

void AppendFile::StartWriteback() {
  // Only a hint: an error shows at the next Sync.
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Error AppendFile::Sync() {
  if (::fdatasync(fd_.get()) != 0) return sysError("sync", path_, errno);
  return Error();
}

Error SyncFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  if (::fdatasync(fd.get()) != 0) return sysError("sync", path, errno);
  return Error();
}

Result<std::string> ReadAt(const std::string& path, int64_t offset, size_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(sysError("open", path, errno));
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd.get(), out.data() + got, length - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("read", path, errno));
    // A zero read means end of file; the resize below drops the unread tail.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace varnel::file
