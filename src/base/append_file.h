// A file that grows only at its end, for records appended all day: one
// write call per record, flushed to disk when the owner chooses (in groups,
// never per record), and read back by position.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace varnel::file {

class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0644 less the umask).
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path);

  // Appends the parts with one write call, in order, and gives the offset
  // where they start. A short or failed write is cut off again, so the file
  // never keeps half a record of this process. Not for concurrent callers.
  Result<int64_t> Append(std::span<const std::string_view> parts);
  // Flushes what was appended to the disk. May run beside Append.
  Error Sync();
  // Starts writing what was appended to the disk, without waiting for it,
  // so that a Sync later has little left to wait for. May run beside Append.
  void StartWriteback();
  // The size, as far as this process appended.
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  AppendFile(std::string path, UniqueFd fd, int64_t size) : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

  const std::string path_;
  const UniqueFd fd_;
  int64_t size_;
};

// Flushes the file at `path` to disk (a file another owner writes).
Error SyncFile(const std::string& path);

// Reads `length` bytes of `path` from `offset`; fewer bytes when the file
// ends earlier. A missing file gives kNotFound.
Result<std::string> ReadAt(const std::string& path, int64_t offset, size_t length);

}  // namespace varnel::file
