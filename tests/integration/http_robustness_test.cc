// The real service in its own process, fed what once ended it, made it spin
// or shut every other client out: header, trailer and target lengths past
// what a header field can hold, over HTTP and HTTPS, more connections than
// it may open files, and hundreds of slow request heads from one address.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// varnel_test_server with both listeners on loopback, in a scratch
// directory, its standard output kept in a file there.
class ServerProcess {
 public:
  // `maxFiles`, when set, is the process's limit of open files; `args` go
  // to the test server after its listener options.
  explicit ServerProcess(std::optional<rlim_t> maxFiles = std::nullopt, std::vector<std::string> args = {}) {
    (void)file::WriteFile(dir_.File("config.json"), "{}");
    const std::string out = dir_.File("stdout");
    std::vector<char*> argv{const_cast<char*>(VARNEL_TEST_SERVER), const_cast<char*>("--tls"),
                            const_cast<char*>("127.0.0.1:0")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      if (maxFiles) {
        rlimit limit{*maxFiles, *maxFiles};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
      }
      ::execv(VARNEL_TEST_SERVER, argv.data());
      ::_exit(127);
    }
    testsupport::WaitUntil([&] { return Output().find("TLSPORT ") != std::string::npos || !Alive(); }, kWait);
    port_ = portAfter("\nPORT ");
    tlsPort_ = portAfter("TLSPORT ");
    trust_ = file::ReadFile((dir_ / "tls" / "cert.pem").string()).value_or("");
  }

  ~ServerProcess() {
    if (Alive()) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool Alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  pid_t Pid() const { return pid_; }
  uint16_t Port(bool tls) const { return tls ? tlsPort_ : port_; }
  std::string Output() const { return file::ReadFile(dir_.File("stdout")).value_or(""); }
  std::string Log() const { return file::ReadFile(dir_.File("run.log")).value_or(""); }

  Result<testing::HttpConnection> Dial(bool tls) {
    if (tls) return testing::HttpConnection::DialTLS(tlsPort_, trust_);
    return testing::HttpConnection::Dial(port_);
  }

 private:
  uint16_t portAfter(const std::string& label) const {
    // Appended, not "\n" + Output(): g++ 12 takes that insert's inlined
    // copy for an overlapping one (-Wrestrict) at -O3.
    std::string out = "\n";
    out += Output();
    size_t at = out.find(label);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(out.c_str() + at + label.size()));
  }

  testsupport::TempDir dir_{"varnel-http-robustness-"};
  pid_t pid_ = -1;
  bool exited_ = false;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  std::string trust_;
};

TEST(HttpRobustness, OverlongFieldsAndTargetsAreRefusedAndTheServiceLivesOn) {
  ServerProcess server;
  ASSERT_NE(server.Port(false), 0) << server.Output();
  ASSERT_NE(server.Port(true), 0) << server.Output();
  const std::string pad(66000, 'a');
  const std::string longQuery(70000, 'q');
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"header value", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n"},
      {"header name", "GET /ping HTTP/1.1\r\nHost: x\r\nX-" + pad + ": 1\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n"},
      {"redirected target", "GET //ping?" + longQuery + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "414 URI Too Long\n"},
      {"trailer value",
       "POST /tspl/label01 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX-Pad: " + pad +
           "\r\n\r\n",
       431, "431 Request Header Fields Too Large\n"},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} over {}", c.name, tls ? "HTTPS" : "HTTP"));
      auto conn = server.Dial(tls);
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      auto reply = conn->DoRaw(c.request);
      ASSERT_TRUE(reply.has_value()) << reply.error().message() << "\n" << server.Output();
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->header.Get("Connection").value_or(""), "close");
      EXPECT_TRUE(conn->PeerClosed(kWait));

      // The service still answers, on both listeners.
      for (bool again : {false, true}) {
        auto next = server.Dial(again);
        ASSERT_TRUE(next.has_value()) << next.error().message();
        auto pong = next->Do("GET", "/ping");
        ASSERT_TRUE(pong.has_value()) << pong.error().message() << "\n" << server.Output();
        EXPECT_EQ(pong->status, 503);  // no printers configured
      }
      ASSERT_TRUE(server.Alive()) << server.Output();
    }
  }
  EXPECT_EQ(server.Output().find("terminate called"), std::string::npos) << server.Output();
}

// Seconds of CPU the process has used.
double cpuSeconds(pid_t pid) {
  std::string stat = file::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  // Fields 14 and 15 (user and system time in ticks) follow the command
  // name, which is in parentheses and may hold blanks.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Out of file descriptors, the listener logs it once and waits between
// tries instead of spinning; once descriptors are free it serves again.
TEST(HttpRobustness, AcceptWaitsWhileOutOfFileDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks test whether memory is readable through
  // a pipe; with no descriptor left they report a bad object and end the
  // process, which is what this test brings about.
  GTEST_SKIP() << "needs file descriptors the sanitizers' own checks would lack";
#endif
  constexpr rlim_t kMaxFiles = 40;  // the idle service holds about 15
  ServerProcess server(kMaxFiles);
  ASSERT_NE(server.Port(false), 0) << server.Output();
  const std::string line = fmt::format(
      "ERROR: HTTP accept failed: listener=127.0.0.1:{} err=too many open files (retrying every 500ms)",
      server.Port(false));
  std::vector<testing::HttpConnection> held;
  for (rlim_t i = 0; i < kMaxFiles + 10; ++i) {
    auto conn = testing::HttpConnection::Dial(server.Port(false));  // the kernel queues what is not accepted
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    held.push_back(std::move(*conn));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count(server.Output(), line) > 0; }, kWait)) << server.Output();
  // The run log has it too, although no descriptor is free to open a file.
  EXPECT_EQ(count(server.Log(), line), 1u) << server.Log();

  // Several retries' worth of time: a spinning accept would use about all
  // of it; waiting costs next to nothing.
  double before = cpuSeconds(server.Pid());
  std::this_thread::sleep_for(2s);
  double used = cpuSeconds(server.Pid()) - before;
  EXPECT_LT(used, 1.0) << "seconds of CPU in 2 s while out of file descriptors";
  EXPECT_EQ(count(server.Output(), line), 1u) << server.Output();

  held.clear();
  auto pong = testing::HttpDo(server.Port(false), "GET", "/ping", "", {}, "127.0.0.1", kWait);
  ASSERT_TRUE(pong.has_value()) << pong.error().message() << "\n" << server.Output();
  EXPECT_EQ(pong->status, 503);
  EXPECT_TRUE(server.Alive());
}

// Hundreds of connections from one address that send a request head a
// byte at a time (as the clients of an attack would, each byte well within
// the stall time) hold at most their cap of connections, and those only
// until their head's deadline passes: a client at another address is
// answered at once, with few descriptors to spare.
TEST(HttpRobustness, SlowHeadsFromOneAddressShutOutNoOtherClient) {
  constexpr rlim_t kMaxFiles = 256;
  constexpr int kSlow = 300;
  constexpr auto kPace = 500ms;  // the slow clients' pace
  ServerProcess server(kMaxFiles, {"--stall-timeout", "2000"});
  ASSERT_NE(server.Port(false), 0) << server.Output();
  std::vector<testing::HttpConnection> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto conn = testing::HttpConnection::DialFrom(server.Port(false), "127.0.0.2");
    ASSERT_TRUE(conn.has_value()) << i << ": " << conn.error().message();
    (void)conn->Send("GET /ping HTTP/1.1\r\nHo");  // fails on a connection already closed
    slow.push_back(std::move(*conn));
  }
  auto pong = testing::HttpDo(server.Port(false), "GET", "/ping", "", {}, "127.0.0.1", 5s);
  ASSERT_TRUE(pong.has_value()) << pong.error().message() << "\n" << server.Output();
  EXPECT_EQ(pong->status, 503);  // no printers configured

  // The slow clients go on; each is closed, the first at once (over the
  // cap), the rest once their head's deadline has passed.
  std::vector<bool> closed(slow.size(), false);
  size_t open = slow.size();
  for (auto end = std::chrono::steady_clock::now() + kWait; open > 0 && std::chrono::steady_clock::now() < end;) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      if (!slow[i].Send("s").ok() || slow[i].PeerClosed(1ms)) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(kPace);
  }
  EXPECT_EQ(open, 0u) << "slow clients still connected";
  EXPECT_EQ(count(server.Output(), "WARN: HTTP connection refused: remote=127.0.0.2 open=64 limit=64\n"), 1u)
      << server.Output();
  EXPECT_TRUE(server.Alive());
}

}  // namespace
}  // namespace varnel
