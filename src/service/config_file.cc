#include "service/config_file.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/runlog.h"

namespace varnel {
namespace {

class PlainReader final : public ConfigFile::Reader {
 public:
  ConfigFile::Snapshot Read(ConfigFile& file) override { return ReadUnderLock(file); }
};

PlainReader plainReader;  // stateless: one serves every ConfigFile

// "config.json.bad-20251216-100405": where a file that cannot be parsed is
// kept, named by the local time of the reset.
std::string badCopyPath(const std::string& path) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}.bad-{}", path, std::string_view(stamp, n));
}

}  // namespace

ConfigFile::ConfigFile(RunLog& log) : log_(log), reader_(&plainReader) {}

void ConfigFile::SetPath(std::string path) {
  std::scoped_lock lock(configAPIMu_);
  path_ = std::move(path);
}

std::string ConfigFile::Path() {
  std::scoped_lock lock(configAPIMu_);
  return path_;
}

void ConfigFile::RemoveLeftoverTempFiles() {
  file::LeftoverRemoval removal;
  {
    std::scoped_lock lock(configAPIMu_);
    if (path_.empty()) return;
    removal = file::RemoveReplaceLeftovers(path_);
  }
  for (const std::string& path : removal.removed) log_.logInfof("removed leftover config temp file: {}", path);
  for (const Error& err : removal.failures) log_.logWarnf("failed to remove leftover config temp file: {}", err);
}

ConfigFile::Snapshot ConfigFile::Reader::ReadUnderLock(ConfigFile& file) {
  std::scoped_lock lock(file.configAPIMu_);
  return Snapshot{file::ReadFile(file.path_), file.generation_};
}

ConfigFile::Snapshot ConfigFile::Read() { return reader_.load(std::memory_order_acquire)->Read(*this); }

Error ConfigFile::Write(std::string_view bytes) {
  std::scoped_lock lock(configAPIMu_);
  ++generation_;  // even a failed write may have changed the file
  return file::ReplaceFile(path_, bytes);
}

Result<bool> ConfigFile::resetConfigFile(const Error& reason, uint64_t seen) {
  std::scoped_lock lock(configAPIMu_);
  if (path_.empty()) return true;
  // A save since the failed read holds newer content: keep it.
  if (generation_ != seen) return false;
  // A stray comma typed by hand must not lose every printer: the content
  // is kept beside the file first, and the file is reset only once it is.
  Result<std::string> content = file::ReadFile(path_);
  if (!content && !content.error().Is(ErrorKind::kNotFound)) return Fail(content.error());
  std::string kept;
  if (content && !content->empty()) {
    Result<std::string> written = file::WriteNewFile(badCopyPath(path_), *content);
    if (!written) return Fail(Error::Wrap("keep a copy", written.error()));
    kept = std::move(*written);
  }
  ++generation_;
  if (Error err = file::ReplaceFile(path_, "{}\n"); !err.ok()) return Fail(err);
  log_.logWarnf("config file reset to empty after parse failure: {}", reason);
  if (!kept.empty()) log_.logWarnf("unparsable config file kept as {}", kept);
  return true;
}

ConfigFile::ResetOutcome ConfigFile::resetInvalidConfigFile(const Error& reason, uint64_t seen) {
  if (!isInvalidConfigError(reason)) return ResetOutcome::kNotReset;
  Result<bool> reset = resetConfigFile(reason, seen);
  if (!reset) {
    log_.logErrorf("failed to reset invalid config file: {}", reset.error());
    return ResetOutcome::kNotReset;
  }
  return *reset ? ResetOutcome::kReset : ResetOutcome::kNewerWrite;
}

bool isInvalidConfigError(const Error& err) {
  if (err.ok()) return false;
  return err.Is(ErrorKind::kEOF) || err.Is(ErrorKind::kUnexpectedEOF) ||
         err.Is(ErrorKind::kJSONSyntax) || err.Is(ErrorKind::kJSONType);
}

}  // namespace varnel
