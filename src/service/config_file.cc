#include "service/config_file.h"

#include "base/file.h"
#include "service/runlog.h"

namespace varnel {

void ConfigFile::SetPath(std::string path) {
  std::scoped_lock lock(configAPIMu_);
  path_ = std::move(path);
}

std::string ConfigFile::Path() {
  std::scoped_lock lock(configAPIMu_);
  return path_;
}

ConfigFile::Snapshot ConfigFile::Read() {
  std::scoped_lock lock(configAPIMu_);
  return Snapshot{file::ReadFile(path_), generation_};
}

Error ConfigFile::Write(std::string_view bytes) {
  std::scoped_lock lock(configAPIMu_);
  ++generation_;  // even a failed write may have changed the file
  return file::ReplaceFile(path_, bytes);
}

Error ConfigFile::resetConfigFile(const Error& reason, uint64_t seen) {
  std::scoped_lock lock(configAPIMu_);
  if (path_.empty()) return Error();
  // A save since the failed read holds newer content: keep it.
  if (generation_ != seen) return Error();
  ++generation_;
  if (Error err = file::ReplaceFile(path_, "{}\n"); !err.ok()) return err;
  log_.logWarnf("config file reset to empty after parse failure: {}", reason);
  return Error();
}

bool ConfigFile::resetInvalidConfigFile(const Error& reason, uint64_t seen) {
  if (!isInvalidConfigError(reason)) return false;
  if (Error err = resetConfigFile(reason, seen); !err.ok()) {
    log_.logErrorf("failed to reset invalid config file: {}", err);
    return false;
  }
  return true;
}

bool isInvalidConfigError(const Error& err) {
  if (err.ok()) return false;
  return err.Is(ErrorKind::kEOF) || err.Is(ErrorKind::kUnexpectedEOF) ||
         err.Is(ErrorKind::kJSONSyntax) || err.Is(ErrorKind::kJSONType);
}

}  // namespace varnel
