// The program as the Debian package installs it: the package_build fixture
// unpacks the package into a throwaway root (VARNEL_PACKAGE_ROOT), and each
// test starts root/usr/bin/varnel in a fresh working directory with a fake
// printer and a fake HTTPS relay, talks to it over HTTP and stops it with
// SIGTERM.
//
// The program always listens on port 8069. Each test process first moves
// into a network namespace of its own with only the loopback interface up,
// so the port is free whatever else runs on the machine (other test runs,
// a real varnel) and no traffic leaves the namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/own_network.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 8069;
constexpr auto kWait = 10s;
const fs::path kBinary = fs::path(VARNEL_PACKAGE_ROOT) / "usr/bin/varnel";

// Why this process could not get a network namespace; empty once it has one.
std::string namespaceFailure = "not tried";

// Runs before any test, while the process has only its main thread.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override { namespaceFailure = testsupport::EnterOwnNetwork(); }
};
const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

std::string base64(const std::string& bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// An ePOS-Print document carrying a 64-dot receipt with a few black rows.
std::string receiptDocument() {
  constexpr int kRows = 16;
  std::string raster(8 * kRows, '\0');
  for (int y = 0; y < kRows; y += 3) raster.replace(8 * y, 8, 8, '\xF0');
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
         "<image width=\"64\" height=\"" + std::to_string(kRows) + "\" color=\"color_1\" mode=\"mono\">" +
         base64(raster) + "</image><cut type=\"feed\"/></epos-print></s:Body></s:Envelope>";
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaceFailure.empty()) GTEST_SKIP() << "no network namespace of our own: " << namespaceFailure;
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " missing: the package_build fixture did not run";

    auto printer = testsupport::FakePrinter::Start();
    ASSERT_TRUE(printer.has_value()) << printer.error().message();
    printer_ = std::move(*printer);
    auto relay = fake::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);

    fs::create_directories(dir_ / "run");
    std::string config = fmt::format(R"({{"kitchen":{{"address":"{}"}}}})", printer_->Address());
    ASSERT_TRUE(file::WriteFile((dir_ / "run/config.json").string(), config).ok());

    // The environment the unit gives it: ours plus the defaults file's
    // variables. Everything the child needs is made before the fork, as the
    // fake servers' threads may hold locks the child would wait for.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var = *e;
      if (!var.starts_with("VARNEL_") && !var.starts_with("TGSEND_")) env.emplace_back(var);
    }
    env.push_back("VARNEL_TELEGRAM_RELAY_URL=" + relay_->URL());
    env.push_back("VARNEL_TELEGRAM_CA_FILE=" + relay_->CAFile());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output = (dir_ / "output").string();
    const std::string workDir = (dir_ / "run").string();
    const std::string binary = kBinary.string();
    char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};

    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(127);
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ASSERT_TRUE(waitForPong()) << Output();
  }

  // Stops the program as systemd does (KillSignal=SIGTERM): it must end by
  // itself, with status 0, within the deadline.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (auto end = std::chrono::steady_clock::now() + kWait; !ended && std::chrono::steady_clock::now() < end;) {
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(10ms);
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      EXPECT_TRUE(ended) << "still running after SIGTERM";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      EXPECT_NE(LogText().find("INFO: varnel stopping\n"), std::string::npos) << LogText();
    }
    relay_.reset();
    printer_.reset();
  }

  bool waitForPong() {
    for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
      auto r = testing::HttpDo(kPort, "GET", "/ping", "", {}, "127.0.0.1", 2s);
      if (r && r->status == 200 && r->body == "pong") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool waitForLog(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
      if (LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string LogText() const { return file::ReadFile((dir_ / "run/run.log").string()).value_or(""); }
  std::string Output() const { return file::ReadFile((dir_ / "output").string()).value_or(""); }

  std::unique_ptr<testsupport::FakePrinter> printer_;
  std::unique_ptr<fake::FakeRelay> relay_;
  testsupport::TempDir dir_{"varnel-package-"};
  pid_t pid_ = -1;
};

TEST_F(InstalledPackage, AnswersPingAndRunsInItsWorkingDirectory) {
  // SetUp already waited for "pong", which needs the fake printer to accept.
  EXPECT_TRUE(printer_->WaitForConnections(1, kWait));
  std::string log = LogText();
  EXPECT_NE(log.find("INFO: config file: config.json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: printer loaded: kitchen\n"), std::string::npos) << log;
  // The process is the program itself, under its own name.
  EXPECT_EQ(file::ReadFile(fmt::format("/proc/{}/comm", pid_)).value_or(""), "varnel\n");
}

TEST_F(InstalledPackage, PrintsTheTestPageOnTheFakePrinter) {
  auto reply = testing::HttpDo(kPort, "POST", "/api/config/test/kitchen", "", {}, "127.0.0.1");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":"ok"})");
  // The ping's connections carry nothing; the page comes on the first one
  // that carries bytes.
  ASSERT_TRUE(printer_->WaitForTotalBytes(1, kWait));
  std::vector<std::string> conns = printer_->Connections();
  size_t page = 0;
  while (page < conns.size() && conns[page].empty()) ++page;
  ASSERT_LT(page, conns.size());
  ASSERT_TRUE(printer_->WaitForFinished(page, kWait));
  std::string bytes = printer_->Connections()[page];
  // The 576-dot test page as raster bands, then the cut.
  ASSERT_GT(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x1D\x76\x30\x00\x48\x00", 6));
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "\x1D\x56\x01");
}

TEST_F(InstalledPackage, SendsATelegramCopyThroughTheRelay) {
  auto reply = testing::HttpDo(kPort, "POST", "/telegram/4242/cgi-bin/epos/service.cgi", receiptDocument(), {},
                               "127.0.0.1");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(waitForLog("INFO: telegram image sent: chatID=4242\n")) << LogText();
  ASSERT_EQ(relay_->RequestCount(), 1u);
  fake::RelayRequest request = relay_->Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Field("chat_id"), "4242");
  EXPECT_EQ(request.Field("document").value_or("").substr(0, 8), "\x89PNG\r\n\x1A\n");
}

}  // namespace
}  // namespace varnel
