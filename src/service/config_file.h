// Access to the configuration file shared by start-up, the configuration
// API and the reload. Every read and write happens under configAPIMu_, and
// every write bumps a generation counter, so a reset that follows a failed
// parse can tell whether the file was written since it was read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel {

class RunLog;

class ConfigFile {
 public:
  struct Snapshot {
    Result<std::string> content;  // the whole file, or the read error
    uint64_t generation = 0;      // writes made before this read
  };

  // Carries out Read. A ConfigFile starts with the plain reader, which reads
  // the file under configAPIMu_ and does nothing more; a test may put in one
  // that does something around that read (config_file_for_test.h).
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual Snapshot Read(ConfigFile& file) = 0;

   protected:
    // The whole file and the writes made before it, read under configAPIMu_.
    static Snapshot ReadUnderLock(ConfigFile& file);
  };

  explicit ConfigFile(RunLog& log);

  void SetPath(std::string path);
  std::string Path();

  // Removes the temporary files left beside the file by a save that the
  // process ending cut short (file::RemoveReplaceLeftovers), under
  // configAPIMu_ so that no save of this process is under way, and logs
  // "removed leftover config temp file: <path>" for each. Meant for start,
  // before the first Read.
  void RemoveLeftoverTempFiles();

  // Reads the whole file under configAPIMu_, through the reader.
  Snapshot Read();

  // Replaces the whole file atomically under configAPIMu_ (file::ReplaceFile:
  // created 0644 less the umask, an existing file keeps its permissions).
  Error Write(std::string_view bytes);

  // resetConfigFile: replaces the file by "{}\n" and logs the warning
  // "config file reset to empty after parse failure: <reason>", unless the
  // file was written after the read that saw generation `seen`: then it
  // keeps that newer content and gives false. True when it reset the file
  // (or no path is set, when nothing happens). A file that is not empty is
  // first kept beside it, never over an earlier copy, as
  // "<path>.bad-<yyyymmdd>-<hhmmss>" (file::WriteNewFile adds "-2"... to a
  // name taken), and the warning "unparsable config file kept as <copy>"
  // follows the reset's; when the copy cannot be written the file is not
  // reset and that error is given.
  Result<bool> resetConfigFile(const Error& reason, uint64_t seen);

  enum class ResetOutcome {
    kReset,       // the file now holds the empty configuration
    kNewerWrite,  // written since the read that failed: kept, worth reading again
    kNotReset,    // not an invalid-content error, or the reset failed (logged)
  };
  // resetInvalidConfigFile: resets only for an invalid-content error; logs
  // "failed to reset invalid config file: %v" when the reset fails.
  ResetOutcome resetInvalidConfigFile(const Error& reason, uint64_t seen);

 private:
  friend struct ConfigFileForTest;

  RunLog& log_;
  std::atomic<Reader*> reader_;  // never null; replaced only by ConfigFileForTest
  std::mutex configAPIMu_;       // guards path_, generation_ and the file itself
  std::string path_;
  uint64_t generation_ = 0;
};

// True when the error means that the file's content cannot be used: end of
// input, unexpected end of input, JSON syntax or JSON type mismatch.
bool isInvalidConfigError(const Error& err);

}  // namespace varnel
