// The process's figures: /proc/<pid>/stat read whatever the command name
// holds, and the live figures of this process.
#include "base/process_stats.h"

#include <chrono>
#include <string>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace varnel::proc {
namespace {

// Fields 3 to 24 of a stat line after the command name: utime 250,
// stime 150, starttime 5000, vsize 8192000, rss 300 pages.
constexpr std::string_view kFields =
    " S 1 1234 1234 0 -1 4194560 900 0 0 0 250 150 0 0 20 0 3 0 5000 8192000 300 18446744073709551615 1 1 0 0 0 0 "
    "0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessStats, ParseProcStatReadsTheFieldsAfterTheCommandName) {
  // A command name may hold blanks and parentheses: only the last ')' ends it.
  for (std::string comm : {"(varnel)", "(a b) S 9 9 (c)", "()"}) {
    SCOPED_TRACE(comm);
    Result<ProcessStats> s = ParseProcStat("4321 " + comm + std::string(kFields), 1'700'000'000, 100, 4096);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);
    EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1'700'000'050.0);
    EXPECT_EQ(s->virtualBytes, 8192000);
    EXPECT_EQ(s->residentBytes, 300 * 4096);
  }
  for (std::string_view bad : {"", "4321 varnel S 1 2 3", "4321 (varnel) S 1 2 3", "4321 (varnel) S x y z"}) {
    SCOPED_TRACE(bad);
    Result<ProcessStats> s = ParseProcStat(bad, 1'700'000'000, 100, 4096);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrorKind::kInvalid));
  }
}

TEST(ProcessStats, ReadProcessStatsSeesThisProcess) {
  Result<ProcessStats> before = ReadProcessStats();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  testsupport::TempDir dir("varnel-proc-");
  UniqueFd a(::open(dir.File("a").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  UniqueFd b(::open(dir.File("b").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_GE(b.get(), 0);
  Result<ProcessStats> after = ReadProcessStats();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->openFds, before->openFds + 2);
  EXPECT_GE(after->maxFds, after->openFds);
  EXPECT_GT(after->residentBytes, 0);
  EXPECT_GE(after->virtualBytes, after->residentBytes);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started before now, and not long before: the test binary is young.
  EXPECT_LE(after->startTimeSeconds, now + 1);
  EXPECT_GT(after->startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace varnel::proc
