// Whole-file reads and writes with errors shaped "open <path>: <reason>".
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel::file {

// Reads the whole file. A missing file gives kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Reads at most `maxBytes` from the start of the file (less when it is
// shorter). A missing file gives kNotFound.
Result<std::string> ReadPrefix(const std::string& path, size_t maxBytes);

// Replaces the file's content in place (create with mode 0644 less the
// umask, or truncate; an existing file keeps its permissions).
Error WriteFile(const std::string& path, std::string_view data);

// Replaces the file whole: writes `data` to a temporary file beside it
// (".<name>.<n>.tmp", mode 0644 less the umask), then renames it over
// `path`, so a reader sees the old content or the new, never a part. The
// temporary file is removed on failure. No fsync: the new content survives
// the process ending, not the machine losing power.
Error ReplaceFile(const std::string& path, std::string_view data);
// The same with the content given in parts, written one after the other.
Error ReplaceFile(const std::string& path, std::span<const std::string_view> parts);
Error ReplaceFile(const std::string& path, std::initializer_list<std::string_view> parts);

// Size of the file in bytes.
Result<int64_t> FileSize(const std::string& path);

// Cuts the file to zero length.
Error Truncate(const std::string& path);

// Opens the file in append mode (creating it with 0644), writes `data` in
// one write call and closes it.
Error AppendOnce(const std::string& path, std::string_view data);

// Writes `data` to standard output in one write call.
void WriteStdout(std::string_view data);

}  // namespace varnel::file
