// The real varnel binary: listens on :8069 in its working directory and
// ends with status 0 on SIGTERM, also when the port is taken.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/http_client.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t startVarnel(const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(VARNEL_BINARY, VARNEL_BINARY, nullptr);
    ::_exit(127);
  }
  return pid;
}

bool waitForLog(const fs::path& log, const std::string& text, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    auto content = file::ReadFile(log.string());
    if (content && content->find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int stopAndWait(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Both scenarios use the fixed port 8069, so they run in one test, in turn.
TEST(Process, SigtermEndsWithStatusZeroAndTakenPortKeepsItAlive) {
  fs::path dir = fs::temp_directory_path() / fs::path("varnel-process-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(file::WriteFile((dir / "config.json").string(), R"({"bar":{"address":"127.0.0.1:9"}})").ok());

  // Scenario 1: the port is held by someone else.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8069);
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(holder, 1) == 0;
  if (held) {
    pid_t pid = startVarnel(dir);
    ASSERT_TRUE(waitForLog(dir / "run.log", "ERROR: HTTP listen failed: listen tcp 0.0.0.0:8069: bind: address already in use", 10s));
    // Still alive after the failure.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    status = stopAndWait(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto log = file::ReadFile((dir / "run.log").string());
    EXPECT_EQ(log.value_or("").find("varnel stopping"), std::string::npos);
  }
  ::close(holder);
  if (!held) GTEST_SKIP() << "port 8069 is in use on this machine";

  // Scenario 2: a normal run.
  fs::remove(dir / "run.log");
  pid_t pid = startVarnel(dir);
  ASSERT_TRUE(waitForLog(dir / "run.log", "INFO: printer loaded: bar", 10s));
  bool answered = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !answered && std::chrono::steady_clock::now() < end;) {
    auto r = testing::HttpDo(8069, "GET", "/nothing", "", {}, "127.0.0.1", 2s);
    answered = r.has_value() && r->status == 404;
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
  int status = stopAndWait(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto log = file::ReadFile((dir / "run.log").string());
  EXPECT_NE(log.value_or("").find("INFO: varnel stopping"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnel
