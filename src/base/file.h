// Whole-file reads and writes with errors shaped "open <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel::file {

// Reads the whole file. A missing file gives kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file's content in place (create with mode 0644 less the
// umask, or truncate; an existing file keeps its permissions).
Error WriteFile(const std::string& path, std::string_view data);

// Size of the file in bytes.
Result<int64_t> FileSize(const std::string& path);

// Cuts the file to zero length.
Error Truncate(const std::string& path);

// Opens the file in append mode (creating it with 0644), writes `data` in
// one write call and closes it.
Error AppendOnce(const std::string& path, std::string_view data);

// Replaces the file whole: writes a temporary file beside it with exactly
// the given mode (the umask does not apply), flushes it to disk and renames
// it over `path`, so a crash leaves either the old content or the new one.
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Makes the directory with mode 0700, or sets 0700 on the one that exists.
// Its parent must exist.
Error MakePrivateDir(const std::string& path);

// Writes `data` to standard output in one write call.
void WriteStdout(std::string_view data);

}  // namespace varnel::file
