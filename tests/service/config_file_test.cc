/*
 * Tests that leftover config temp files named "config.json.tmp-<pid>-<n>" are removed and logged,
 * both by a direct call and at the start of a service before any printer is loaded, and that a
 * service start resets a config file it cannot parse to an empty object while keeping the original
 * bytes in a "config.json.bad-" copy. Each test works in its own temp folder with its run log
 * there. Log lines are read back without time stamps and compared in order, so the order of
 * removal, loading and warnings is part of what is checked.
 */
#include "service/config_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  // The child leaves at once with _exit, so it runs none of the parent's exit handlers or test
  // teardown.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Once waitpid has reaped the child, this number names no running process, so a temp name built
  // from it counts as left behind.
  return pid;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ConfigFile under test writes to this log, so logLines() sees what it reported.
    log_.SetPath(dir_.File("run.log"));
  }
  std::string path(const std::string& name) const { return dir_.File(name); }
  // The run log's messages without their time stamps.
  std::vector<std::string> logLines(const std::string& name = "run.log") {
    // A missing log reads as no lines rather than a failed read.
    return testsupport::LogMessages(file::ReadFile(path(name)).value_or(""));
  }
  testsupport::TempDir dir_{"varnel-config-file-"};
  RunLog log_;
};

TEST_F(ConfigFileTest, RemovesLeftoverTempFilesAndLogsEach) {
  const std::string leftover = path("config.json.tmp-" + std::to_string(endedPid()) + "-3");
  // The real config must survive the cleanup untouched; it is read back below.
  ASSERT_TRUE(file::WriteFile(path("config.json"), "{}").ok());
  ASSERT_TRUE(file::WriteFile(leftover, "{\"half").ok());

  ConfigFile config(log_);
  config.SetPath(path("config.json"));
  config.RemoveLeftoverTempFiles();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(file::ReadFile(path("config.json")).value_or(""), "{}");
  // One leftover gives exactly one line, naming the full path removed.
  EXPECT_EQ(logLines(), std::vector<std::string>{"INFO: removed leftover config temp file: " + leftover});

  // Nothing left: nothing logged.
  config.RemoveLeftoverTempFiles();
  // The second call finds nothing to remove, so the log still holds the single line from the
  // first.
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(ConfigFileTest, StartRemovesLeftoversBeforeReadingTheConfiguration) {
  const std::string leftover = path("config.json.tmp-" + std::to_string(endedPid()) + "-0");
  // The config names one printer, "kitchen", so its load line shows where loading falls relative
  // to the removal.
  ASSERT_TRUE(file::WriteFile(path("config.json"), R"({"kitchen":{"address":"127.0.0.1:9"}})").ok());
  ASSERT_TRUE(file::WriteFile(leftover, "{").ok());
  {
    ServiceOptions options;
    options.listenHost = "127.0.0.1";
    // Port 0 lets the system pick a free port; WaitListening confirms the start got that far.
    options.listenPort = 0;
    Service s(options);
    // An empty string from Start means it reported no error.
    EXPECT_EQ(s.Start(path("config.json"), path("service.log")), "");
    ASSERT_TRUE(s.WaitListening(5s).has_value());
    s.Stop();
  }
  EXPECT_FALSE(fs::exists(leftover));
  std::vector<std::string> lines = logLines("service.log");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO: config file: " + path("config.json"));
  // The removal is logged after the config file line and before the printer is loaded.
  EXPECT_EQ(lines[1], "INFO: removed leftover config temp file: " + leftover);
  EXPECT_EQ(lines[2], "INFO: printer loaded: kitchen");
}

// A file that cannot be parsed is kept, byte for byte, beside the empty
// configuration that replaces it; a later bad start keeps its own copy.
TEST_F(ConfigFileTest, StartKeepsAnUnparsableFileBesideItsReset) {
  // Both texts end an object with a trailing comma, so neither parses; the second also holds a
  // CRLF, to show the copy is byte for byte.
  const std::string contents[] = {
      "{\"kitchen\":{\"address\":\"127.0.0.1:9\"},}\n",
      "{\"bar\": {\"address\": \"127.0.0.1:9\",},\r\n\"x\":1}",
  };
  // Copies from every start so far: after the second start both must exist, so a later reset must
  // not overwrite an earlier copy.
  std::vector<std::string> wantCopies;
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(file::WriteFile(path("config.json"), content).ok());
    {
      ServiceOptions options;
      options.listenHost = "127.0.0.1";
      options.listenPort = 0;
      Service s(options);
      EXPECT_EQ(s.Start(path("config.json"), path("service.log")), "");
      ASSERT_TRUE(s.WaitListening(5s).has_value());
      s.Stop();
    }
    // The reset leaves an empty object followed by a newline.
    EXPECT_EQ(file::ReadFile(path("config.json")).value_or(""), "{}\n");
    wantCopies.push_back(content);

    std::vector<std::string> copies;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("config.json.")) continue;
      // Any other "config.json." file, such as a temp leftover, fails here.
      EXPECT_TRUE(name.starts_with("config.json.bad-")) << name;
      copies.push_back(file::ReadFile(e.path().string()).value_or(""));
    }
    // Directory order is unspecified, so both lists are sorted before comparing.
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> want = wantCopies;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(copies, want);

    // The reset's warning, then the copy's name.
    std::vector<std::string> lines = logLines("service.log");
    // Searching from the end finds the warning of the latest start, because service.log is shared
    // by both runs.
    auto reset = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.starts_with("WARN: config file reset to empty after parse failure: ");
    });
    ASSERT_NE(reset, lines.rend());
    // The warning must not be the last line, or std::prev below would step past the end.
    ASSERT_NE(reset, lines.rbegin());
    // std::prev on a reverse iterator moves forward in file order, so this is the line that
    // follows the reset warning.
    const std::string kept = *std::prev(reset);
    const std::string prefix = "WARN: unparsable config file kept as ";
    ASSERT_TRUE(kept.starts_with(prefix + path("config.json.bad-"))) << kept;
    // The path after the prefix names the kept copy, which must hold this run's original text.
    EXPECT_EQ(file::ReadFile(kept.substr(prefix.size())).value_or(""), content);
  }
}

}  // namespace
}  // namespace varnel
