#include "service/config_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "service/runlog.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("varnel-config-file-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_.SetPath((dir_ / "run.log").string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The run log's messages without their time stamps.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    auto content = file::ReadFile(path("run.log"));
    if (!content) return out;
    std::istringstream in(*content);
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 17 ? l.substr(17) : l);
    return out;
  }
  fs::path dir_;
  RunLog log_;
};

TEST_F(ConfigFileTest, RemovesLeftoverTempFilesAndLogsEach) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string leftover = path("config.json.tmp-" + std::to_string(dead) + "-3");
  ASSERT_TRUE(file::WriteFile(path("config.json"), "{}").ok());
  ASSERT_TRUE(file::WriteFile(leftover, "{\"half").ok());

  ConfigFile config(log_);
  config.SetPath(path("config.json"));
  config.RemoveLeftoverTempFiles();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(file::ReadFile(path("config.json")).value_or(""), "{}");
  EXPECT_EQ(logLines(), std::vector<std::string>{"INFO: removed leftover config temp file: " + leftover});

  // Nothing left: nothing logged.
  config.RemoveLeftoverTempFiles();
  EXPECT_EQ(logLines().size(), 1u);
}

}  // namespace
}  // namespace varnel
