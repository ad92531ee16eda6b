#include "service/config_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/runlog.h"
#include "service/service.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The number of a process that has ended: a child that exited and was reaped.
pid_t endedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.SetPath(dir_.File("run.log"));
  }
  std::string path(const std::string& name) const { return dir_.File(name); }
  // The run log's messages without their time stamps.
  std::vector<std::string> logLines(const std::string& name = "run.log") {
    return testsupport::LogMessages(file::ReadFile(path(name)).value_or(""));
  }
  testsupport::TempDir dir_{"varnel-config-file-"};
  RunLog log_;
};

TEST_F(ConfigFileTest, RemovesLeftoverTempFilesAndLogsEach) {
  const std::string leftover = path("config.json.tmp-" + std::to_string(endedPid()) + "-3");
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

TEST_F(ConfigFileTest, StartRemovesLeftoversBeforeReadingTheConfiguration) {
  const std::string leftover = path("config.json.tmp-" + std::to_string(endedPid()) + "-0");
  ASSERT_TRUE(file::WriteFile(path("config.json"), R"({"kitchen":{"address":"127.0.0.1:9"}})").ok());
  ASSERT_TRUE(file::WriteFile(leftover, "{").ok());
  {
    ServiceOptions options;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    Service s(options);
    EXPECT_EQ(s.Start(path("config.json"), path("service.log")), "");
    ASSERT_TRUE(s.WaitListening(5s).has_value());
    s.Stop();
  }
  EXPECT_FALSE(fs::exists(leftover));
  std::vector<std::string> lines = logLines("service.log");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO: config file: " + path("config.json"));
  EXPECT_EQ(lines[1], "INFO: removed leftover config temp file: " + leftover);
  EXPECT_EQ(lines[2], "INFO: printer loaded: kitchen");
}

}  // namespace
}  // namespace varnel
