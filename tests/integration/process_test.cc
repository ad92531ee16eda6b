// The real varnel binary: listens on :8069 in its working directory, ends
// with status 0 on SIGTERM, at once when idle, also when the port is taken,
// a second SIGTERM cuts a stop short, and it answers its command-line
// options without starting. The real service in a process of its own (the
// test server): what a stop does to requests and prints in progress, and a
// thread limit reached while serving.
//
// Each test process moves into a network namespace of its own when it may,
// so that tests run at the same time do not meet on port 8069.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/settings.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/own_network.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Why this process could not get a network namespace; empty once it has one.
std::string namespaceFailure = "not tried";

// Runs before any test, while the process has only its main thread.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override { namespaceFailure = testsupport::EnterOwnNetwork(); }
};
const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

pid_t startVarnel(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(VARNEL_BINARY, VARNEL_BINARY, nullptr);
    ::_exit(127);
  }
  return pid;
}

bool waitForLog(const fs::path& log, const std::string& text, std::chrono::seconds limit) {
  auto read = [&] {
    auto content = file::ReadFile(log.string());
    return content ? *content : std::string();
  };
  return testsupport::WaitForText(read, text, 1, limit);
}

struct Outcome {
  bool exited = false;  // false: still running at the deadline, then killed
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with args in dir, standard output and error captured in
// files outside dir, and waits up to `limit` for it to end.
Outcome runVarnel(const fs::path& dir, const fs::path& capture, const std::vector<std::string>& args,
                  std::chrono::seconds limit) {
  const fs::path outFile = capture / "stdout";
  const fs::path errFile = capture / "stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(VARNEL_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VARNEL_BINARY, argv.data());
    ::_exit(127);
  }
  Outcome outcome;
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      outcome.exited = WIFEXITED(status);
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!outcome.exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  outcome.out = file::ReadFile(outFile.string()).value_or("");
  outcome.err = file::ReadFile(errFile.string()).value_or("");
  return outcome;
}

int stopAndWait(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Waits up to `limit` for `pid` to end; its wait status, or nullopt (then
// it is killed).
std::optional<int> waitExit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Whether port 8069 can be had here (always, in a network namespace of our
// own). Bound as varnel binds it, so the closed connections of an earlier
// test (TIME_WAIT) do not count.
bool portFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8069);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Waits until varnel answers on 8069.
bool waitServing(std::chrono::seconds limit) {
  return testsupport::WaitUntil(
      [] {
        auto r = testing::HttpDo(8069, "GET", "/nothing", "", {}, "127.0.0.1", 2s);
        return r.has_value() && r->status == 404;
      },
      limit);
}

// Both scenarios use the fixed port 8069, so they run in one test, in turn.
TEST(Process, SigtermEndsWithStatusZeroAndTakenPortKeepsItAlive) {
  testsupport::TempDir tmp("varnel-process-");
  const fs::path& dir = tmp.path();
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

  // Scenario 2: a normal run, stopped while a receipt prints on a printer
  // that takes a byte a second. The stop does not wait for the print: it
  // cuts it off within a few seconds and says so.
  auto crawling = testsupport::FakePrinter::Start({.receiveBuffer = 4096, .readInterval = 1s});
  ASSERT_TRUE(crawling.has_value()) << crawling.error().message();
  ASSERT_TRUE(
      file::WriteFile((dir / "config.json").string(), R"({"bar":{"address":")" + (*crawling)->Address() + R"("}})")
          .ok());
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
  // The process is the program itself, not a re-executed copy named "exe".
  EXPECT_EQ(file::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or(""), "varnel\n");
  auto printed = testing::HttpDo(8069, "POST", "/bar/cgi-bin/epos/service.cgi", testsupport::PagedReceiptDocument(3));
  ASSERT_TRUE(printed.has_value()) << printed.error().message();
  EXPECT_EQ(printed->status, 200);
  ASSERT_TRUE((*crawling)->WaitForTotalBytes(1, 10s));
  auto start = std::chrono::steady_clock::now();
  int status = stopAndWait(pid);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Within 5 s on a quiet machine; the bound leaves room for a busy one.
  EXPECT_LT(took, 10s);
  std::string log = file::ReadFile((dir / "run.log").string()).value_or("");
  EXPECT_NE(log.find("INFO: varnel stopping"), std::string::npos);
  EXPECT_NE(log.find("WARN: print cut off by stop: printer=bar pages_left=3\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("epos image printed asynchronously"), std::string::npos);
}

// A second SIGTERM while the stop waits for a request in progress (a label
// print to a printer that takes nothing, minutes from its own limit) cuts
// the request off: the till gets its failure reply and the process ends
// within seconds, with status 0.
TEST(Process, SecondSignalCutsOffARequestInProgress) {
  if (!portFree()) GTEST_SKIP() << "port 8069 is in use on this machine (" << namespaceFailure << ")";
  testsupport::TempDir tmp("varnel-second-signal-");
  const fs::path& dir = tmp.path();
  auto stalled = testsupport::FakePrinter::Start({.mode = testsupport::FakeMode::kStall, .receiveBuffer = 4096});
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  ASSERT_TRUE(
      file::WriteFile((dir / "config.json").string(), R"({"xp-236b":{"address":")" + (*stalled)->Address() + R"("}})")
          .ok());
  pid_t pid = startVarnel(dir, {{"VARNEL_TLS_ADDR", "off"}});
  ASSERT_TRUE(waitServing(10s)) << file::ReadFile((dir / "run.log").string()).value_or("");

  // Far more than the socket buffers hold, so the write waits for the printer.
  const std::string labels = R"([{"name":")" + std::string(16 << 20, 'a') + R"(","price":1.5}])";
  auto reply = std::async(std::launch::async, [&] {
    return testing::HttpDo(8069, "POST", "/tspl/label01", labels, {}, "127.0.0.1", 60s);
  });
  ASSERT_TRUE((*stalled)->WaitForConnections(1, 20s));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(waitForLog(dir / "run.log", "INFO: varnel stopping", 10s));
  // The first stop waits for the request: it is still unanswered.
  EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);
  ::kill(pid, SIGTERM);
  auto start = std::chrono::steady_clock::now();
  std::optional<int> status = waitExit(pid, 30s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value()) << "still running 30 s after the second signal";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Within 2 s on a quiet machine; the bound leaves room for a busy one and
  // is far below the print's own limit of 300 s.
  EXPECT_LT(took, 10s);
  Result<testing::HttpReply> got = reply.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body,
            R"({"success":false,"msg":"Failed to print: failed to write data to printer: write cut off by stop"})"
            "\n");
  std::string log = file::ReadFile((dir / "run.log").string()).value_or("");
  EXPECT_LT(log.find("INFO: varnel stopping"), log.find("WARN: second stop signal: cutting off requests in progress"));
  EXPECT_NE(log.find("ERROR: tspl01 print failed: labels=1 err=failed to write data to printer: write cut off by stop"),
            std::string::npos)
      << log;
}

// An idle server ends at once on SIGTERM: a till's kept-alive connection
// between requests, one that has sent half a head and one that has sent
// nothing are closed, not waited for as requests in progress (minutes, for
// a label print's limit).
TEST(Process, IdleServerEndsAtOnce) {
  if (!portFree()) GTEST_SKIP() << "port 8069 is in use on this machine (" << namespaceFailure << ")";
  testsupport::TempDir tmp("varnel-idle-");
  const fs::path& dir = tmp.path();
  ASSERT_TRUE(file::WriteFile((dir / "config.json").string(), R"({"bar":{"address":"127.0.0.1:9"}})").ok());
  pid_t pid = startVarnel(dir);
  ASSERT_TRUE(waitServing(10s)) << file::ReadFile((dir / "run.log").string()).value_or("");
  auto kept = testing::HttpConnection::Dial(8069);
  auto half = testing::HttpConnection::Dial(8069);
  auto silent = testing::HttpConnection::Dial(8069);
  ASSERT_TRUE(kept.has_value() && half.has_value() && silent.has_value());
  auto served = kept->Do("GET", "/nothing");
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_EQ(served->status, 404);
  ASSERT_TRUE(half->Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n").ok());
  // A later connection answered: the three were accepted before it.
  auto later = testing::HttpDo(8069, "GET", "/nothing", "", {}, "127.0.0.1", 10s);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  ::kill(pid, SIGTERM);
  auto start = std::chrono::steady_clock::now();
  std::optional<int> status = waitExit(pid, 60s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value()) << "still running 60 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Tens of milliseconds on a quiet machine; the bound leaves room for a
  // busy one.
  EXPECT_LT(took, 5s);
  std::string log = file::ReadFile((dir / "run.log").string()).value_or("");
  EXPECT_NE(log.find("INFO: varnel stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find("requests still running at stop"), std::string::npos) << log;
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int wantStatus;
  const char* wantOut;  // the whole standard output; nullptr: check outHas
  std::vector<std::string> outHas;
  std::vector<std::string> errHas;  // empty: standard error stays empty
};

// Options print and end at once; anything else is refused with the usage.
// None of them starts the service: the working directory stays empty.
TEST(Process, ArgumentsPrintOrAreRefusedWithoutStarting) {
  const std::string kUsage = "usage: varnel [--help | --version]\n";
  const ArgsCase cases[] = {
      {"version", {"--version"}, 0, "varnel " VARNEL_VERSION "\n", {}, {}},
      {"help",
       {"--help"},
       0,
       nullptr,
       {kUsage, "config.json", "run.log", "history/", "tls/", "port 8069"},
       {}},
      {"unknown option", {"--port=9000"}, 2, "", {}, {"unexpected argument: --port=9000\n", kUsage}},
      {"short option", {"-h"}, 2, "", {}, {"unexpected argument: -h\n", kUsage}},
      {"operand", {"config.json"}, 2, "", {}, {"unexpected argument: config.json\n", kUsage}},
      {"empty argument", {""}, 2, "", {}, {kUsage}},
      {"option and more", {"--version", "extra"}, 2, "", {}, {"unexpected argument: extra\n", kUsage}},
      {"two options", {"--help", "--version"}, 2, "", {}, {"unexpected argument: --version\n", kUsage}},
  };
  testsupport::TempDir tmp("varnel-args-");
  const fs::path& base = tmp.path();
  fs::create_directories(base / "run");
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = runVarnel(base / "run", base, c.args, 10s);
    ASSERT_TRUE(got.exited) << "still running: it started the service";
    EXPECT_EQ(got.status, c.wantStatus);
    if (c.wantOut != nullptr) {
      EXPECT_EQ(got.out, c.wantOut);
    }
    for (const std::string& part : c.outHas) EXPECT_NE(got.out.find(part), std::string::npos) << part;
    if (c.errHas.empty()) {
      EXPECT_EQ(got.err, "");
    }
    for (const std::string& part : c.errHas) EXPECT_NE(got.err.find(part), std::string::npos) << part;
    EXPECT_TRUE(fs::is_empty(base / "run"));
  }
}

// The help is one screen: at most 24 lines of at most 80 columns.
TEST(Process, HelpFitsOneScreen) {
  testsupport::TempDir tmp("varnel-help-");
  const fs::path& base = tmp.path();
  Outcome got = runVarnel(base, base, {"--help"}, 10s);
  ASSERT_TRUE(got.exited);
  std::vector<std::string> lines;
  for (size_t start = 0; start < got.out.size();) {
    size_t end = got.out.find('\n', start);
    if (end == std::string::npos) end = got.out.size();
    lines.push_back(got.out.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_LE(lines.size(), 24u);
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
}

// Every setting the program reads has one line of the help, with its
// default, and the help names no other variable.
TEST(Process, HelpListsEverySettingWithItsDefault) {
  testsupport::TempDir tmp("varnel-help-");
  const fs::path& base = tmp.path();
  Outcome got = runVarnel(base, base, {"--help"}, 10s);
  ASSERT_TRUE(got.exited);
  std::set<std::string> named;
  const std::regex variable(R"(\b((?:VARNEL|TGSEND)_[A-Z0-9_]+))");
  for (std::sregex_iterator it(got.out.begin(), got.out.end(), variable), end; it != end; ++it) {
    named.insert((*it)[1].str());
  }
  std::set<std::string> want;
  for (const settings::Setting* s : settings::kAll) {
    SCOPED_TRACE(s->name);
    want.insert(s->name);
    size_t at = got.out.find("\n  " + std::string(s->name) + " ");
    ASSERT_NE(at, std::string::npos) << got.out;
    std::string line = got.out.substr(at + 1, got.out.find('\n', at + 1) - at - 1);
    // Appended: g++ 12 takes the inlined copy of " " + a string for an
    // overlapping one (-Wrestrict) at -O3.
    EXPECT_NE(line.find(std::string(" ").append(s->help) + " "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" [" + settings::DefaultText(*s) + "]")) << line;
  }
  EXPECT_EQ(named, want);
}

// The test server in `dir`, its standard output in dir/stdout, as the user
// "nobody" when `unprivileged` and the test runs as root (a thread limit
// binds only other users).
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const std::vector<std::string>& args, bool unprivileged = false,
                const std::vector<std::pair<std::string, std::string>>& env = {})
      : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || ::dup2(out, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(VARNEL_TEST_SERVER)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VARNEL_TEST_SERVER, argv.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The port the server printed once listening, or nullopt.
  std::optional<uint16_t> WaitPort(std::chrono::seconds limit) {
    std::optional<uint16_t> port;
    testsupport::WaitUntil(
        [&] {
          std::string out = file::ReadFile((dir_ / "stdout").string()).value_or("");
          size_t at = out.find("PORT ");
          size_t end = out.find('\n', at);
          if (at == std::string::npos || end == std::string::npos) return false;
          port = static_cast<uint16_t>(std::stoi(out.substr(at + 5, end - at - 5)));
          return true;
        },
        limit);
    return port;
  }

  bool Alive() {
    int status = 0;
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Ends it with SIGKILL, as a crash or a power cut would.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

  struct Exit {
    bool exited = false;  // false: a signal ended it, or it was still running at the limit
    int status = -1;
    std::chrono::steady_clock::duration took{};
  };
  // Sends SIGTERM and waits up to `limit` for the process to end.
  Exit Terminate(std::chrono::seconds limit) {
    auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    Exit e;
    int status = 0;
    for (auto end = start + limit; std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        e.took = std::chrono::steady_clock::now() - start;
        e.exited = WIFEXITED(status);
        e.status = e.exited ? WEXITSTATUS(status) : -1;
        return e;
      }
      std::this_thread::sleep_for(5ms);
    }
    return e;
  }

  std::string Log() { return file::ReadFile((dir_ / "run.log").string()).value_or(""); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A fresh working directory that any user may write.
class SharedDir : public testsupport::TempDir {
 public:
  explicit SharedDir(std::string_view prefix) : TempDir(prefix) { ::chmod(path().c_str(), 0777); }
};

// A stop answers the requests in progress, however long their printers take
// within their own limits (no cut after a few seconds): a label print to a
// printer that takes nothing gets its failure reply, then the process ends.
TEST(Process, StopAnswersALabelPrintInProgress) {
  SharedDir tmp("varnel-labels-");
  const fs::path& dir = tmp.path();
  auto stalled = testsupport::FakePrinter::Start({.mode = testsupport::FakeMode::kStall, .receiveBuffer = 4096});
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  ASSERT_TRUE(
      file::WriteFile((dir / "config.json").string(), R"({"xp-236b":{"address":")" + (*stalled)->Address() + R"("}})")
          .ok());
  constexpr auto kRawDeadline = 5s;
  ServerProcess server(dir, {"--listen", "127.0.0.1:0", "--raw-deadline", "5000"}, false, {{"VARNEL_HISTORY", "off"}});
  std::optional<uint16_t> port = server.WaitPort(10s);
  ASSERT_TRUE(port.has_value());

  // Far more than the socket buffers hold, so the write waits for the printer.
  const std::string labels = R"([{"name":")" + std::string(16 << 20, 'a') + R"(","price":1.5}])";
  auto start = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&] {
    return testing::HttpDo(*port, "POST", "/tspl/label01", labels, {}, "127.0.0.1", 60s);
  });
  ASSERT_TRUE((*stalled)->WaitForConnections(1, 20s));
  ServerProcess::Exit e = server.Terminate(60s);
  Result<testing::HttpReply> got = reply.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, R"({"success":false,"msg":"Failed to print: failed to write data to printer: page write timed out"})"
                       "\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRawDeadline);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  std::string log = server.Log();
  EXPECT_LT(log.find("INFO: varnel stopping"), log.find("ERROR: tspl01 print failed: labels=1"));
}

// A server that serves no request ends at once on SIGTERM, also while a
// background job waits for a printer that does not answer: here a receipt
// of a run that was killed, taken up at the start. The stop ends the
// job's connection attempt instead of waiting out its time-out (30 s
// here; one second in production, which was the whole of a stop's time).
TEST(Process, IdleServerEndsAtOnceWhileAJobWaitsForItsPrinter) {
  SharedDir tmp("varnel-idle-stop-");
  const fs::path& dir = tmp.path();
  auto stalled = testsupport::FakePrinter::Start({.mode = testsupport::FakeMode::kStall, .receiveBuffer = 4096});
  auto silent = testsupport::FakePrinter::Start({.mode = testsupport::FakeMode::kBlackhole});
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  auto configure = [&](const std::string& address) {
    return file::WriteFile((dir / "config.json").string(), R"({"bar":{"address":")" + address + R"("}})").ok();
  };
  ASSERT_TRUE(configure((*stalled)->Address()));
  {
    ServerProcess first(dir, {"--listen", "127.0.0.1:0"});
    std::optional<uint16_t> port = first.WaitPort(10s);
    ASSERT_TRUE(port.has_value());
    auto accepted = testing::HttpDo(*port, "POST", "/bar/cgi-bin/epos/service.cgi", testsupport::PagedReceiptDocument(3));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    ASSERT_EQ(accepted->status, 200);
    ASSERT_TRUE((*stalled)->WaitForConnections(1, 20s));
    first.Kill();
  }

  // The printer's address now leads nowhere; no request comes.
  ASSERT_TRUE(configure((*silent)->Address()));
  ServerProcess second(dir, {"--listen", "127.0.0.1:0", "--connect-timeout", "30000"});
  ASSERT_TRUE(second.WaitPort(10s).has_value());
  ASSERT_TRUE(waitForLog(dir / "run.log", "INFO: job resumed: ", 10s)) << second.Log();
  ServerProcess::Exit e = second.Terminate(60s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  // At once on a quiet machine; the bound leaves room for a busy one and is
  // far below the connection attempt's 30 s.
  EXPECT_LT(e.took, 10s);
  // The attempt that the stop ended says nothing about the printer.
  EXPECT_EQ(second.Log().find("printer state changed: printer=bar state=unreachable"), std::string::npos)
      << second.Log();
}

// An alert receiver that takes the post and never answers does not hold
// the stop for the post's time limit: the post is cut off with the other
// background jobs and logged as dropped.
TEST(Process, StopCutsOffAnAlertToAHungReceiver) {
  SharedDir tmp("varnel-alert-stop-");
  const fs::path& dir = tmp.path();
  auto hung = testsupport::FakePrinter::Start({.answersStatus = false});
  auto offline = testsupport::FakePrinter::Start({.status = testsupport::FakeStatus::kOffline});
  ASSERT_TRUE(hung.has_value() && offline.has_value());
  ASSERT_TRUE(
      file::WriteFile((dir / "config.json").string(), R"({"kitchen":{"address":")" + (*offline)->Address() + R"("}})")
          .ok());
  ServerProcess server(dir, {"--listen", "127.0.0.1:0"}, false,
                       {{"VARNEL_ALERT_URL", "http://" + (*hung)->Address() + "/alert"}, {"VARNEL_HISTORY", "off"}});
  std::optional<uint16_t> port = server.WaitPort(10s);
  ASSERT_TRUE(port.has_value());

  // A status request finds the printer off line: one alert.
  Result<testing::HttpReply> status =
      testing::HttpDo(*port, "POST", "/kitchen/cgi-bin/epos/service.cgi", testsupport::Soap(""), {}, "127.0.0.1", 10s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE((*hung)->WaitForTotalBytes(1, 20s));
  ServerProcess::Exit e = server.Terminate(60s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  // The post's own limit is 10 s; the stop gives jobs 2 s before it cuts.
  EXPECT_LT(e.took, 8s);
  std::string log = server.Log();
  EXPECT_NE(log.find("WARN: alert dropped: stopping printer=kitchen event=state\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("alert send failed"), std::string::npos) << log;
}

// Sets the soft thread limit of `pid` (nullopt: up to the hard limit), a process of the user "nobody" when
// the test runs as root: from a child process of that user, since changing
// another user's limits takes a capability a container may not grant.
bool setThreadLimit(pid_t pid, std::optional<rlim_t> soft) {
  pid_t helper = ::fork();
  if (helper == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    rlimit lim{};
    if (::prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0) ::_exit(3);
    lim.rlim_cur = soft.value_or(lim.rlim_max);
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With the process's thread limit reached, requests that need a worker
// thread fail alone: each gets an answer, the process lives on, and once
// threads can start again it serves as before. (A worker that could not
// start used to leave its handler queued, to be resumed after it had
// finished: a crash a moment later.)
TEST(Process, ThreadLimitFailsRequestsNotTheProcess) {
  SharedDir tmp("varnel-nproc-");
  const fs::path& dir = tmp.path();
  ServerProcess server(dir, {"--listen", "127.0.0.1:0"}, /*unprivileged=*/true);
  std::optional<uint16_t> port = server.WaitPort(10s);
  ASSERT_TRUE(port.has_value()) << file::ReadFile((dir / "stdout").string()).value_or("");
  // Served once, without a worker: every I/O thread has started (the port is
  // printed once they have).
  Result<testing::HttpReply> first = testing::HttpDo(*port, "GET", "/nothing", "", {}, "127.0.0.1", 10s);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 404);

  ASSERT_TRUE(setThreadLimit(server.pid(), 1));
  std::vector<std::future<Result<testing::HttpReply>>> replies;
  for (int i = 0; i < 6; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      // An entry is always read on a worker.
      return testing::HttpDo(*port, "GET", "/api/history/1", "", {}, "127.0.0.1", 10s);
    }));
  }
  for (auto& r : replies) {
    Result<testing::HttpReply> reply = r.get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 500);
  }
  EXPECT_NE(server.Log().find("ERROR: HTTP handler failed: method=GET path=/api/history/1 err="), std::string::npos);

  ASSERT_TRUE(setThreadLimit(server.pid(), std::nullopt));
  for (int i = 0; i < 3; ++i) {
    Result<testing::HttpReply> reply = testing::HttpDo(*port, "GET", "/api/history/1", "", {}, "127.0.0.1", 10s);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 404);  // no such entry, read on a worker
  }
  EXPECT_TRUE(server.Alive());
  ServerProcess::Exit e = server.Terminate(30s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
}

}  // namespace
}  // namespace varnel
