// Saving the configuration survives the process being killed at any
// moment: a helper saves two configurations in turn and is killed with
// SIGKILL at random moments; after every kill config.json is one of the
// two, whole.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "integration/config_save_loop.h"
#include "printer/config.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the helper on `path`; its standard output is the returned pipe end.
pid_t startSaveLoop(const std::string& path, int& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(CONFIG_SAVE_LOOP_BINARY, CONFIG_SAVE_LOOP_BINARY, path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  out = fds[0];
  return pid;
}

// True once the helper reports its first save, false after `limit`.
bool waitFirstSave(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &c, 1) == 1;
}

TEST(ConfigSave, KilledAtRandomMomentsLeavesTheOldOrTheNewFileWhole) {
  constexpr int kKills = 60;
  const testsupport::TempDir dir("varnel-save-kill-");
  const std::string path = dir.File("config.json");
  const auto files = testing::configSaveLoopFiles();
  ASSERT_TRUE(file::WriteFile(path, files[0]).ok());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Up to a few saves' time after the first one, so kills fall anywhere in
  // a save: while writing, flushing, renaming or between saves.
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int insideWrite = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int out = -1;
    pid_t pid = startSaveLoop(path, out);
    ASSERT_GT(pid, 0);
    bool started = waitFirstSave(out, 10s);
    // The random moment of the kill, not a wait for anything.
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ASSERT_TRUE(started) << "the helper did not save";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the helper ended by itself: " << status;

    Result<std::string> content = file::ReadFile(path);
    ASSERT_TRUE(content.has_value()) << content.error().message();
    EXPECT_TRUE(*content == files[0] || *content == files[1]) << content->size() << " bytes";
    auto decoded = printer::DecodeConfig(*content);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(decoded->size() == 1 || decoded->size() == 300) << decoded->size();
    // A temporary file left behind means the kill came between its
    // creation and the rename; the clean-up at start recognises it and
    // leaves config.json alone.
    file::LeftoverRemoval removal = file::RemoveReplaceLeftovers(path);
    EXPECT_TRUE(removal.failures.empty());
    EXPECT_LE(removal.removed.size(), 1u);
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "config.json") << e.path();
    insideWrite += !removal.removed.empty();
  }
  std::cout << kKills << " kills, " << insideWrite << " inside a write\n";
  RecordProperty("kills_inside_a_write", insideWrite);
}

}  // namespace
}  // namespace varnel
