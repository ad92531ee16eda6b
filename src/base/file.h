// Whole-file reads and writes with errors shaped "open <path>: <reason>".
#pragma once

#include <optional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::file {

// Reads the whole file. A missing file gives kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Reads at most `maxBytes` from the start of the file (less when it is
// shorter). A missing file gives kNotFound.
Result<std::string> ReadPrefix(const std::string& path, size_t maxBytes);

// Replaces the file's content in place (create with mode 0644 less the
// umask, or truncate; an existing file keeps its permissions). A crash
// midway leaves a partial file: use ReplaceFile for files that matter.
Error WriteFile(const std::string& path, std::string_view data);

// Replaces the whole file atomically: writes a temporary file beside it,
// flushes it to disk, renames it over `path` and flushes the directory, so
// that a crash at any moment leaves either the old or the new file, whole.
// A new file gets mode 0644 less the umask; an existing one keeps its
// permission bits, and its owner and group where the process may set them.
// A given `mode` is set exactly instead, new file or not (the umask does not
// apply), before any data is written: 0600 for a private key.
// A symbolic link is followed: the file it names is replaced. The folder
// must be writable. A failure before the rename leaves `path` unchanged
// and removes the temporary file (a crash may leave "<path>.tmp-<pid>-<n>"
// behind: see RemoveReplaceLeftovers); only a failed flush of the folder comes after the new file is
// in place. Errors name `path`, e.g. "open <path>: permission denied".
Error ReplaceFile(const std::string& path, std::string_view data, std::optional<unsigned> mode = std::nullopt);

// Writes `data` to a file of a name not yet taken: `path`, else
// "<path>-2", "<path>-3" and so on (up to "<path>-99"); an existing file is
// never replaced. The file is written and flushed under a temporary name
// beside it, then linked to its name, so a crash leaves it whole or absent.
// Mode 0644 less the umask. Gives the path written.
Result<std::string> WriteNewFile(const std::string& path, std::string_view data);

struct LeftoverRemoval {
  std::vector<std::string> removed;  // paths of the files removed
  std::vector<Error> failures;       // one per file that could not be removed
};
// Removes the temporary files that ReplaceFile(path, ...) leaves behind
// when the process ends before its rename: regular files named exactly
// "<name>.tmp-<pid>-<n>" beside the file `path` names (through a symbolic
// link, as ReplaceFile writes them). A file whose <pid> is another process
// still running is kept, as that process may be saving. The caller must
// make sure that this process is not replacing `path` meanwhile. A missing
// folder holds nothing to remove.
LeftoverRemoval RemoveReplaceLeftovers(const std::string& path);

// Replaces the file whole without flushing it to disk: writes the parts in
// turn to a temporary file beside it, then renames it over `path`, so a
// reader sees the old content or the new, never a part. The temporary file
// is removed on failure. The new content survives the process ending, not
// the machine losing power; for records that may be lost that way and are
// written often (the print history).
Error ReplaceFileNoSync(const std::string& path, std::span<const std::string_view> parts);
Error ReplaceFileNoSync(const std::string& path, std::initializer_list<std::string_view> parts);

// Size of the file in bytes.
Result<int64_t> FileSize(const std::string& path);

// Cuts the file to zero length.
Error Truncate(const std::string& path);

// Opens the file in append mode (creating it with 0644), writes `data` in
// one write call and closes it.
Error AppendOnce(const std::string& path, std::string_view data);

// Makes the directory with mode 0700, or sets 0700 on the one that exists.
// Its parent must exist.
Error MakePrivateDir(const std::string& path);

// Writes `data` to standard output in one write call.
void WriteStdout(std::string_view data);

}  // namespace varnel::file
