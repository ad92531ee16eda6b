#include "base/file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varnel::file {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:

  // Names in the folder: a temporary file left behind shows here.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted before they are compared with
    // a sorted list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Replaces the file by "new" under `umask`, with the mode `given` when
  // set, after writing it with the mode `existing` when set. Checks the
  // content and that nothing else is left in the folder; gives the file's
  // mode bits (0 when the file is missing).
  mode_t replaceUnder(mode_t umask, std::optional<mode_t> existing, std::optional<unsigned> given) {
    // Each call starts without the file, so a new-file case sees the mode ReplaceFile chooses, not
    // one left by the previous case.
    fs::remove(path_);
    if (existing) {
      EXPECT_TRUE(WriteFile(path_, "old").ok());
      // chmod is not affected by the umask, so the existing file gets exactly the mode asked for.
      EXPECT_EQ(::chmod(path_.c_str(), *existing), 0);
    }
    // The umask is process-wide; the old one is restored straight after the call so that later
    // file creation is unaffected.
    mode_t saved = ::umask(umask);
    Error err = ReplaceFile(path_, "new", given);
    ::umask(saved);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ReadFile(path_).value_or(""), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
    struct stat st;
    // A failed stat gives 0, which matches no expected mode, so a missing file fails the caller's
    // check.
    if (::stat(path_.c_str(), &st) != 0) return 0;
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
    // bits.
    return st.st_mode & 07777;
  }

  testsupport::TempDir dir_{"varnel-file-"};
  std::string path_ = dir_.File("config.json");
};

TEST_F(ReplaceFileTest, NewFileGets0644LessTheUmaskExistingFileKeepsItsMode) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t want;
  };
  // A new file gets 0644 with the umask bits cleared: 0644 & ~027 = 0640 and 0644 & ~077 = 0600.
  // An existing file's mode wins even against umask 077.
  const Case kCases[] = {
      {"new, umask 022", 022, std::nullopt, 0644},
      {"new, umask 027", 027, std::nullopt, 0640},
      {"new, umask 077", 077, std::nullopt, 0600},
      {"existing 0600", 022, 0600, 0600},
      {"existing 0666 whatever the umask", 077, 0666, 0666},
      {"existing 0640", 0, 0640, 0640},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceUnder(c.umask, c.existing, std::nullopt), c.want);
  }
}

TEST_F(ReplaceFileTest, GivenModeIsSetExactlyWhateverTheUmaskOrTheOldMode) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;
    unsigned given;
  };
  // A given mode ignores both the umask (0644 under 077 stays 0644) and the existing file's mode
  // (0644 becomes 0600).
  const Case kCases[] = {
      {"new private file, umask 022", 022, std::nullopt, 0600},
      {"existing 0644 made private", 022, 0644, 0600},
      {"new 0644 despite umask 077", 077, std::nullopt, 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceUnder(c.umask, c.existing, c.given), c.given);
  }
}

TEST_F(ReplaceFileTest, ExistingFileKeepsItsOwnerWhereTheProcessMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  ASSERT_TRUE(WriteFile(path_, "old").ok());
  // Ids other than root's 0 show that ReplaceFile carried the old owner and group over to the new
  // file.
  ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(ReplaceFile(path_, "new").ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(ReplaceFileTest, ReplacesTheFileALinkNames) {
  const std::string real = (dir_ / "real.json").string();
  ASSERT_TRUE(WriteFile(real, "old").ok());
  // The link target is relative, so it resolves inside the test folder.
  fs::create_symlink("real.json", path_);
  ASSERT_TRUE(ReplaceFile(path_, "new").ok());
  // The link itself survives; the new content lands in real.json instead of a regular file taking
  // the link's place.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadFile(real).value_or(""), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "real.json"}));
}

TEST_F(ReplaceFileTest, FailureLeavesThePathAndNoTemporaryFile) {
  // The rename cannot put a file over a folder.
  fs::create_directory(path_);
  Error err = ReplaceFile(path_, "new");
  EXPECT_EQ(err.message(), "rename " + path_ + ": is a directory");
  EXPECT_TRUE(fs::is_directory(path_));
  // Only the directory remains, so the temporary written before the failed rename was removed.
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

  const std::string missing = (dir_ / "no-such-dir" / "config.json").string();
  err = ReplaceFile(missing, "new");
  // With no parent folder nothing can be opened; the error names the target path and has kind
  // kNotFound.
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
}

// A new file never replaces one of the same name: it takes the next free
// suffix, and once all are taken it fails, leaving no temporary file.
TEST_F(ReplaceFileTest, WriteNewFileTakesTheFirstFreeName) {
  const std::string base = dir_.File("kept");
  // kept-2 exists beforehand, so the second write skips it and takes kept-3.
  ASSERT_TRUE(WriteFile(dir_.File("kept-2"), "second").ok());
  Result<std::string> first = WriteNewFile(base, "a");
  // The embedded NUL is written and read back, so the content is handled by its length, not as a C
  // string.
  Result<std::string> next = WriteNewFile(base, std::string("b\0c", 3));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(*first, base);
  EXPECT_EQ(*next, base + "-3");
  EXPECT_EQ(ReadFile(base).value_or(""), "a");
  EXPECT_EQ(ReadFile(base + "-2").value_or(""), "second");
  EXPECT_EQ(ReadFile(base + "-3").value_or(""), std::string("b\0c", 3));

  // Filling -4 to -99 leaves no free name; the folder then holds 99 entries, the base name plus -2
  // to -99.
  for (int n = 4; n <= 99; ++n) ASSERT_TRUE(WriteFile(base + "-" + std::to_string(n), "x").ok());
  Result<std::string> full = WriteNewFile(base, "d");
  ASSERT_FALSE(full.has_value());
  // The last name tried is -99; the failure comes from linking to it, and the file already there
  // keeps its content.
  EXPECT_EQ(full.error().message(), "link " + base + "-99: file exists");
  EXPECT_EQ(entries().size(), 99u);
  EXPECT_EQ(ReadFile(base + "-99").value_or(""), "x");
}

// The number of a process that has ended: a child that exited and was reaped.
pid_t endedPid() {
  // The child exits at once and waitpid reaps it, so the returned pid no longer names a running
  // process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(ReplaceFileTest, RemovesOnlyLeftoversOfProcessesThatEnded) {
  const std::string dead = std::to_string(endedPid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // Removed: an ended pid with any unsigned 64-bit counter, the largest included, and this
  // process's own pid. Kept: pid 1, pid 0, the file itself, a missing or empty counter, signs,
  // extra parts, non-digits, numbers too large for 64 bits, and a prefix that differs in case or
  // letters.
  const Case cases[] = {
      {"config.json.tmp-" + dead + "-0", true},
      {"config.json.tmp-" + dead + "-18446744073709551615", true},
      {"config.json.tmp-" + self + "-7", true},
      // Process 1 always runs: it may be saving.
      {"config.json.tmp-1-0", false},
      {"config.json", false},
      {"config.json.tmp-" + dead, false},
      {"config.json.tmp-" + dead + "-", false},
      {"config.json.tmp--" + dead + "-0", false},
      {"config.json.tmp-+" + dead + "-0", false},
      {"config.json.tmp-0-0", false},
      {"config.json.tmp-" + dead + "-0-1", false},
      {"config.json.tmp-" + dead + "-0.bak", false},
      {"config.json.tmp-" + dead + "-x", false},
      {"config.json.tmp-99999999999999999999-0", false},
      {"config.json.tmp-" + dead + "-99999999999999999999999", false},
      {"Config.json.tmp-" + dead + "-0", false},
      {"xconfig.json.tmp-" + dead + "-0", false},
      {"other.json.tmp-" + dead + "-0", false},
      {"config.json." + dead + ".0.tmp", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(WriteFile((dir_ / c.name).string(), "{}").ok()) << c.name;
  // Only regular files: a folder of that name stays.
  const std::string folder = "config.json.tmp-" + dead + "-1";
  fs::create_directory(dir_ / folder);

  LeftoverRemoval removal = RemoveReplaceLeftovers(path_);
  // failures lists paths that could not be removed; none are expected here.
  EXPECT_TRUE(removal.failures.empty());
  std::vector<std::string> wantRemoved, wantLeft{folder};
  // The folder starts out in wantLeft; each case goes to exactly one list by its flag.
  for (const Case& c : cases) (c.removed ? wantRemoved : wantLeft).push_back(c.name);
  std::vector<std::string> removed;
  for (const std::string& p : removal.removed) {
    // removed holds full paths inside the folder, so only their file names are compared.
    EXPECT_EQ(fs::path(p).parent_path(), dir_.path()) << p;
    removed.push_back(fs::path(p).filename().string());
  }
  // No order of removal is promised, so both lists are sorted first.
  std::sort(removed.begin(), removed.end());
  std::sort(wantRemoved.begin(), wantRemoved.end());
  std::sort(wantLeft.begin(), wantLeft.end());
  EXPECT_EQ(removed, wantRemoved);
  EXPECT_EQ(entries(), wantLeft);
}

TEST_F(ReplaceFileTest, RemovesLeftoversBesideTheFileALinkNames) {
  const std::string dead = std::to_string(endedPid());
  fs::create_directory(dir_ / "real");
  ASSERT_TRUE(WriteFile((dir_ / "real" / "real.json").string(), "{}").ok());
  fs::create_symlink("real/real.json", path_);
  for (const char* name : {"real/real.json.tmp-", "config.json.tmp-"}) {
    ASSERT_TRUE(WriteFile((dir_ / (name + dead + "-0")).string(), "{}").ok());
  }
  LeftoverRemoval removal = RemoveReplaceLeftovers(path_);
  EXPECT_TRUE(removal.failures.empty());
  // Only the leftover beside the link's target is removed, reported under the canonical folder
  // path; the one beside the link itself stays.
  EXPECT_EQ(removal.removed,
            std::vector<std::string>{(fs::canonical(dir_ / "real") / ("real.json.tmp-" + dead + "-0")).string()});
  EXPECT_TRUE(fs::exists(dir_ / ("config.json.tmp-" + dead + "-0")));

  // A missing folder holds nothing to remove.
  removal = RemoveReplaceLeftovers((dir_ / "no-such-dir" / "config.json").string());
  EXPECT_TRUE(removal.removed.empty());
  EXPECT_TRUE(removal.failures.empty());
}

}  // namespace
}  // namespace varnel::file
