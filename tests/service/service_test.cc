#include "routes/routes.h"
#include "service/service.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "printer/eprinter.h"
#include "raster/raster_image.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "tgsend/send.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("varnel-service-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string cfg() { return (dir_ / "config.json").string(); }
  std::string log() { return (dir_ / "run.log").string(); }
  // The run log's messages without their time stamps.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    auto content = file::ReadFile(log());
    if (!content) return out;
    std::istringstream in(*content);
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 17 ? l.substr(17) : l);
    return out;
  }
  fs::path dir_;
};

TEST_F(ServiceTest, StartUpLogOrderForMissingEmptyAndValidFiles) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> wantLog;
    const char* fileAfter;  // nullptr: no file
  };
  const std::string tail = " — 请通过 /config 页面配置打印机";
  const Case cases[] = {
      {"missing",
       nullptr,
       {"INFO: config file: CFG", "WARN: load printers failed: open CFG: no such file or directory" + tail,
        "INFO: HTTP listening on :0"},
       nullptr},
      {"empty",
       "",
       {"INFO: config file: CFG", "WARN: config file reset to empty after parse failure: EOF",
        "WARN: load printers failed: EOF" + tail, "INFO: HTTP listening on :0"},
       "{}\n"},
      {"no printers",
       "{}",
       {"INFO: config file: CFG", "WARN: load printers failed: no printers configured or all failed to open" + tail,
        "INFO: HTTP listening on :0"},
       "{}"},
      {"one printer",
       R"({"kitchen":{"address":"127.0.0.1:9"}})",
       {"INFO: config file: CFG", "INFO: printer loaded: kitchen", "INFO: HTTP listening on :0"},
       R"({"kitchen":{"address":"127.0.0.1:9"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cfg());
    fs::remove(log());
    if (c.content) ASSERT_TRUE(file::WriteFile(cfg(), c.content).ok());
    {
      Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
      EXPECT_EQ(s.Start(cfg(), log()), "");
      ASSERT_TRUE(s.WaitListening(5s).has_value());
      s.Stop();
    }
    std::vector<std::string> want = c.wantLog;
    for (auto& w : want) {
      for (size_t at; (at = w.find("CFG")) != std::string::npos;) w.replace(at, 3, cfg());
    }
    want.push_back("INFO: varnel stopping");
    EXPECT_EQ(logLines(), want);
    auto after = file::ReadFile(cfg());
    if (c.fileAfter) {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(*after, c.fileAfter);
    } else {
      EXPECT_FALSE(after.has_value());
    }
  }
}

TEST_F(ServiceTest, StartTwiceAndStopTwiceAreNoOps) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  EXPECT_EQ(s.Start(cfg(), log()), "");
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  size_t before = logLines().size();
  EXPECT_EQ(s.Start(cfg(), log()), "");
  EXPECT_EQ(logLines().size(), before);
  EXPECT_EQ(s.WaitListening(1s), port);
  auto served = testing::HttpDo(*port, "GET", "/nothing");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 404);
  s.Stop();
  s.Stop();
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO: varnel stopping"), 1);
  EXPECT_EQ(s.Printers(), nullptr);
  EXPECT_FALSE(testing::HttpDo(*port, "GET", "/ping", "", {}, "127.0.0.1", 1s).has_value());
}

TEST_F(ServiceTest, RestartAfterStopReadsTheConfigurationAgain) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  s.Stop();
  ASSERT_TRUE(file::WriteFile(cfg(), R"({"bar":{"address":"127.0.0.1:9"}})").ok());
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(s.LookupPrinter("bar"), nullptr);
  s.Stop();
}

TEST_F(ServiceTest, StopWhileRequestsArriveDoesNotDeadlock) {
  ASSERT_TRUE(file::WriteFile(cfg(), R"({"bar":{"address":"127.0.0.1:9"}})").ok());
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done) (void)testing::HttpDo(*port, "POST", "/bar/cgi-bin/epos/service.cgi", "", {}, "127.0.0.1", 2s);
    });
  }
  auto stopped = std::async(std::launch::async, [&] { s.Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  done = true;
  for (auto& c : clients) c.join();
}

TEST_F(ServiceTest, ListenFailureIsLoggedAndStopLogsNothing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t taken = ntohs(addr.sin_port);

  Service s(ServiceOptions{"127.0.0.1", taken, routes::NewRouter});
  s.Start(cfg(), log());
  EXPECT_FALSE(s.WaitListening(5s).has_value());
  s.Stop();
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("INFO: HTTP listening on :{}", taken));
  EXPECT_EQ(lines.back(), fmt::format("ERROR: HTTP listen failed: listen tcp 127.0.0.1:{}: bind: address already in use", taken));
  ::close(fd);
  // Once the port is free, a later Start builds a new server that listens.
  s.Start(cfg(), log());
  EXPECT_EQ(s.WaitListening(5s), std::optional<uint16_t>(taken));
  s.Stop();
}

// A gate that background tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate opens or the time runs out; answers whether it opened.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(ServiceTest, StopWaitsForBackgroundTasks) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter, 10s});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  Gate gate;
  std::atomic<bool> done{false};
  ASSERT_TRUE(s.Go("test hold", [&] {
                 gate.Wait(10s);
                 done = true;
               }).ok());
  auto stopped = std::async(std::launch::async, [&] { s.Stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done);
  EXPECT_TRUE(s.RunningTasks().empty());
  EXPECT_EQ(logLines().back(), "INFO: varnel stopping");
}

TEST_F(ServiceTest, StopGivesUpAfterItsBoundAndNamesWhatIsLeft) {
  Gate gate;
  std::atomic<bool> done{false};
  {
    Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter, 200ms});
    s.Start(cfg(), log());
    ASSERT_TRUE(s.WaitListening(5s).has_value());
    ASSERT_TRUE(s.Go("test hold", [&] {
                   gate.Wait(10s);
                   done = true;
                 }).ok());
    s.Stop();
    EXPECT_FALSE(done);
    EXPECT_EQ(s.RunningTasks(), std::vector<std::string>{"test hold"});
    EXPECT_EQ(logLines().back(), "WARN: background tasks still running at stop: waited=200ms count=1 tasks=[test hold]");
    EXPECT_EQ(s.Printers(), nullptr);
    gate.Open();
  }  // the destructor waits for the task that outlived Stop
  EXPECT_TRUE(done);
}

// A handler that outlives the server's shutdown wait is counted and logged,
// so the process can end without destroying the service under it.
TEST_F(ServiceTest, StopCountsRequestsWhoseHandlerOutlivesTheWait) {
  Gate gate;
  std::atomic<bool> started{false}, finished{false};
  RouterFactory routes = [&](Service&) {
    auto router = std::make_shared<http::Router>();
    router->Handle("/hold", [&](http::ResponseWriter& w, http::Request& r) -> http::Task {
      co_await r.ToWorker();
      started = true;
      gate.Wait(20s);
      w.Write("late");
      finished = true;
    });
    return router;
  };
  Service s(ServiceOptions{"127.0.0.1", 0, routes, 200ms});
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  auto reply = std::async(std::launch::async, [&] { return testing::HttpDo(*port, "GET", "/hold", "", {}, "127.0.0.1", 30s); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }, 5s));
  s.Stop();
  EXPECT_FALSE(finished);
  EXPECT_EQ(s.UnfinishedRequests(), 1);
  EXPECT_TRUE(std::ranges::any_of(logLines(), [&](const std::string& l) {
    return l == "WARN: requests still running at stop: listener=127.0.0.1:0 count=1";
  }));
  gate.Open();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return finished.load(); }, 5s));
  reply.wait();
}

TEST_F(ServiceTest, TaskThatThrowsIsLoggedAndEndsAlone) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter, 10s});
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  Gate thrown;
  ASSERT_TRUE(s.Go("test throw", [] { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(s.Go("test throw int", [&] {
                 thrown.Open();
                 throw 42;
               }).ok());
  ASSERT_TRUE(thrown.Wait(5s));
  // The process lives on and the service still serves and runs tasks.
  auto served = testing::HttpDo(*port, "GET", "/nothing");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 404);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(s.Go("test after", [&] { ran = true; }).ok());
  s.Stop();  // waits for all three
  EXPECT_TRUE(ran);
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR: background task failed: task=test throw err=boom"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR: background task failed: task=test throw int err=unknown exception"),
            1);
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ServiceTest, PrinterWithChatsIsWarnedAboutWhileTheRelayIsUnusable) {
  const std::string config =
      R"({"bar":{"address":"127.0.0.1:9"},"kitchen":{"address":"127.0.0.1:9","telegram_chat_id":" 42 "}})";
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"unset", std::nullopt, {"WARN: telegram relay unavailable: printer=kitchen err=VARNEL_TELEGRAM_RELAY_URL is not set"}},
      {"http", "http://127.0.0.1:1/bot/sendDocument",
       {"WARN: telegram relay unavailable: printer=kitchen err=VARNEL_TELEGRAM_RELAY_URL must be an https URL"}},
      {"https", "https://127.0.0.1:1/bot/sendDocument", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    ScopedEnv url(tgsend::kRelayURLVariable, c.url);
    ASSERT_TRUE(file::WriteFile(cfg(), config).ok());
    Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter, 10s});
    s.Start(cfg(), log());
    ASSERT_TRUE(s.WaitListening(5s).has_value());
    std::vector<std::string> want = {"INFO: config file: " + cfg(), "INFO: printer loaded: bar",
                                     "INFO: printer loaded: kitchen"};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    want.push_back("INFO: HTTP listening on :0");
    EXPECT_EQ(logLines(), want);
    // A reload warns again, once per printer.
    s.ReplacePrinters(std::make_shared<const printer::PrinterMap>(printer::LoadPrinters(cfg()).value()));
    std::vector<std::string> lines = logLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + want.size(), lines.end()), c.warnings);
    s.Stop();
  }
}

TEST_F(ServiceTest, TelegramCopyIsATrackedTaskAndItsFailureIsLogged) {
  auto relay = fake::FakeRelay::Start();
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  // Slow enough that the copy is still running when Stop begins.
  (*relay)->SetDefaultReply(fake::RelayReply{.status = 403, .body = "", .delay = 500ms});
  auto paper = testsupport::FakePrinter::Start();
  ASSERT_TRUE(paper.has_value()) << paper.error().message();
  ScopedEnv url(tgsend::kRelayURLVariable, (*relay)->URL());
  ScopedEnv ca(tgsend::kCAFileVariable, (*relay)->CAFile());
  ASSERT_TRUE(file::WriteFile(cfg(), R"({"kitchen":{"address":")" + (*paper)->Address() +
                                         R"(","telegram_chat_id":"42,43"}})")
                  .ok());
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter, 10s});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter("kitchen");
  ASSERT_NE(p, nullptr);
  raster::RasterImagePtr img = raster::NewRasterImage(576, 40);
  for (int64_t x = 0; x < 300; ++x) img->SetPixelBlack(x, 10);
  ASSERT_TRUE(p->PrintRasterImage(img).ok());
  s.Stop();  // waits for the copy and both of its sends
  EXPECT_TRUE(s.RunningTasks().empty());
  EXPECT_EQ((*relay)->RequestCount(), 2u);
  // The joined error of the two chats spans two lines, in the order the
  // sends failed; the copy's line comes after Stop's own.
  auto content = file::ReadFile(log());
  ASSERT_TRUE(content.has_value());
  const std::string head = "ERROR: telegram copy failed: printer=kitchen err=";
  const std::string chat42 = "chat_id 42: telegram api status=403 body=";
  const std::string chat43 = "chat_id 43: telegram api status=403 body=";
  EXPECT_TRUE(content->ends_with(head + chat42 + "\n" + chat43 + "\n") ||
              content->ends_with(head + chat43 + "\n" + chat42 + "\n"))
      << *content;
  EXPECT_LT(content->find("INFO: varnel stopping"), content->find(head));
}

TEST_F(ServiceTest, ReloadEndingAfterStopDoesNotRefillTheRegistry) {
  ASSERT_TRUE(file::WriteFile(cfg(), R"({"bar":{"address":"127.0.0.1:9"}})").ok());
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter, 10s});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  auto loaded = s.Printers();
  ASSERT_NE(loaded, nullptr);
  s.Stop();
  s.ReplacePrinters(loaded);
  EXPECT_EQ(s.Printers(), nullptr);
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  s.ReplacePrinters(std::make_shared<const printer::PrinterMap>());
  EXPECT_EQ(s.Printers()->size(), 0u);
  s.Stop();
}

}  // namespace
}  // namespace varnel
