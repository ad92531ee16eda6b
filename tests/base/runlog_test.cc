/*
 * Tests RunLog, which writes lines stamped with the time and a level of INFO, WARN or ERROR to the
 * file named by SetPath. The tests cover the line format, emptying the file once it has reached
 * kRunLogLimit bytes, carrying on when the path cannot be written, keeping lines whole across
 * threads, writing while no descriptor is free, and starting a new file when the old one is moved
 * or deleted. Each test works in its own temporary folder through the fixture.
 */
#include "base/runlog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class RunLogTest : public ::testing::Test {
 protected:
  std::string path(const char* name) { return dir_.File(name); }
  testsupport::TempDir dir_{"varnel-runlog-"};
};

TEST_F(RunLogTest, LineFormatAndLevels) {
  RunLog log;
  log.SetPath(path("run.log"));
  log.logInfof("printer loaded: {}", "kitchen");
  log.logWarnf("epos printer not found: {}", "bar");
  // An Error argument is written as its message.
  log.logErrorf("tspl01 print failed: labels={} err={}", 2, Error::New("no data to print"));
  auto content = file::ReadFile(path("run.log"));
  ASSERT_TRUE(content.has_value());
  std::regex line(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|WARN|ERROR): .*)");
  std::istringstream in(*content);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The bracketed stamp takes 16 characters and a blank follows it, so substr(17) starts at the
    // level word.
    lines.push_back(l.substr(17));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO: printer loaded: kitchen");
  EXPECT_EQ(lines[1], "WARN: epos printer not found: bar");
  EXPECT_EQ(lines[2], "ERROR: tspl01 print failed: labels=2 err=no data to print");
}

TEST_F(RunLogTest, EmptiedOnlyFromFiveMebibytes) {
  struct Case {
    const char* name;
    int64_t size;
    bool emptied;
  };
  // The limit counts as reached at exactly kRunLogLimit bytes: such a file is emptied before the
  // next line, while a file one byte smaller is appended to.
  for (Case c : {Case{"one byte below", kRunLogLimit - 1, false}, Case{"at the limit", kRunLogLimit, true},
                 Case{"above", kRunLogLimit + 100, true}}) {
    SCOPED_TRACE(c.name);
    std::string p = path("big.log");
    ASSERT_TRUE(file::WriteFile(p, std::string(static_cast<size_t>(c.size), 'x')).ok());
    RunLog log;
    log.SetPath(p);
    log.logInfof("next");
    auto size = file::FileSize(p);
    ASSERT_TRUE(size.has_value());
    // 1 for "[", 14 for the stamp, 2 for "] ", 6 for "INFO: ", 4 for "next" and 1 for the newline
    // make 28 bytes.
    const int64_t lineSize = 1 + 14 + 2 + 6 + 4 + 1;  // "[ts] INFO: next\n"
    EXPECT_EQ(*size, c.emptied ? lineSize : c.size + lineSize);
  }
}

TEST_F(RunLogTest, UnwritablePathsCostOnlyTheFileLine) {
  RunLog log;
  // The folder does not exist and RunLog does not create it, yet logging goes on without failing.
  log.SetPath(path("missing-dir/run.log"));
  log.logInfof("still fine");
  EXPECT_FALSE(fs::exists(path("missing-dir")));

  RunLog consoleOnly;
  consoleOnly.logInfof("console only");
  // With no path set there is no file to read back.
  EXPECT_FALSE(consoleOnly.ReadAll().has_value());
}

TEST_F(RunLogTest, MultiLineMessagesAndConcurrentLinesStayWhole) {
  RunLog log;
  log.SetPath(path("run.log"));
  // The newline in the message is written as it stands, so the message spans two lines and its
  // second half is read below as a line of its own.
  log.logErrorf("telegram send image failed: chatID={} err={}", "1,2", "chat_id 2: a\nchat_id 1: b");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      // 8 threads each write 200 lines carrying their own letter 100 times; a torn or mixed line
      // would break the pattern below.
      for (int i = 0; i < 200; ++i) log.logInfof("task={} line={} {}", t, i, std::string(100, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  auto content = log.ReadAll();
  ASSERT_TRUE(content.has_value());
  std::istringstream in(*content);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(first.ends_with("err=chat_id 2: a"));
  EXPECT_EQ(second, "chat_id 1: b");
  // \2{99} requires the 99 letters after the first to repeat it, so any mixing inside a line fails
  // the match.
  std::regex whole(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] INFO: task=(\d) line=\d+ ([a-h])\2{99})");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  // 8 × 200 = 1600 lines, so none were lost.
  EXPECT_EQ(count, 1600);
}

// While it lives, the process has no file descriptor free: the soft limit
// is lowered and what is left under it is taken.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    // Capping the soft limit at 256 keeps the loop short when the limit is high.
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Opening /dev/null until it fails takes every descriptor left under the limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    // EMFILE confirms the loop stopped at the limit and not for some other reason.
    exhausted_ = errno == EMFILE;
  }
  ~NoFreeDescriptors() {
    // Descriptors are closed before the old limit is put back.
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit old_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

// The line that says the process ran out of descriptors still reaches the
// file: the file stays open between lines.
TEST_F(RunLogTest, LineIsWrittenWithNoDescriptorFree) {
  RunLog log;
  log.SetPath(path("run.log"));
  // The first line opens the file while descriptors are still free.
  log.logInfof("before");
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.exhausted());
    log.logErrorf("HTTP accept failed: listener=127.0.0.1:8069 err=too many open files (retrying every 500ms)");
  }
  auto content = file::ReadFile(path("run.log"));
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("INFO: before\n"), std::string::npos) << *content;
  EXPECT_NE(content->find("ERROR: HTTP accept failed: listener=127.0.0.1:8069 err=too many open files"),
            std::string::npos)
      << *content;
}

// An operator may move or delete the file at any time: the next line goes
// to a new file at the path, not to the one that was moved.
TEST_F(RunLogTest, MovedOrDeletedFileIsStartedAgainAtThePath) {
  struct Case {
    const char* name;
    bool move;  // else delete
  };
  for (Case c : {Case{"moved", true}, Case{"deleted", false}}) {
    SCOPED_TRACE(c.name);
    const std::string p = path("run.log");
    const std::string old = path("run.log.old");
    RunLog log;
    log.SetPath(p);
    log.logInfof("first");
    if (c.move) {
      fs::rename(p, old);
    } else {
      fs::remove(p);
    }
    log.logInfof("second");
    auto content = file::ReadFile(p);
    ASSERT_TRUE(content.has_value());
    // The file at the path holds only what was written after the move or deletion.
    EXPECT_EQ(content->find("first"), std::string::npos) << *content;
    EXPECT_NE(content->find("INFO: second\n"), std::string::npos) << *content;
    if (c.move) {
      // The moved file does not receive the second line.
      EXPECT_EQ(file::ReadFile(old).value_or("").find("second"), std::string::npos);
    }
    // Both files are removed so the next case starts with none.
    fs::remove(p);
    fs::remove(old);
  }
}

}  // namespace
}  // namespace varnel
