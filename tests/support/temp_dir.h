// A scratch directory for one test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varnel::testsupport {

// A new, empty directory in the system's temporary directory, named
// `prefix` plus a unique ending ("varnel-runlog-Xa3b9Q"); it is removed with
// everything in it when the object ends. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varnel-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The same as a string.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace varnel::testsupport
