/*
 * Runs the whole Service inside a temporary directory holding its config and run log, and checks
 * it through the log text, HTTP requests on the bound port, and its task list. Each test builds a
 * Service from a host, port 0 and a router factory, calls Start with the config and log paths,
 * waits with WaitListening, and ends with Stop. Fake printers and a fake Telegram relay with
 * chosen delays let the stop be timed against slow writes and stalled sends. Background work goes
 * through Go, and its tasks watch CurrentCancel to notice Stop.
 */
#include "routes/routes.h"
#include "service/service.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include "base/cancel.h"
#include "base/file.h"
#include "printer/eprinter.h"
#include "raster/raster_image.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/log_messages.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tgsend/send.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Gate;

// Fixture giving each test its own temporary directory, with the config and run log paths inside
// it.
class ServiceTest : public ::testing::Test {
 protected:
  std::string cfg() { return dir_.File("config.json"); }
  std::string log() { return dir_.File("run.log"); }
  // The run log's messages without their time stamps.
  std::vector<std::string> logLines() { return testsupport::LogMessages(file::ReadFile(log()).value_or("")); }
  // Starts `s` with one printer, "kitchen", at `address`, whose receipts are
  // copied to the Telegram chats `chats`.
  void startKitchen(Service& s, const std::string& address, const std::string& chats) {
    // The chat list is spliced verbatim into the JSON, so callers pass plain ids like "42,43" with
    // nothing to escape.
    ASSERT_TRUE(file::WriteFile(cfg(), R"({"kitchen":{"address":")" + address + R"(","telegram_chat_id":")" + chats +
                                           R"("}})")
                    .ok());
    s.Start(cfg(), log());
    // An ASSERT here only leaves this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(s.WaitListening(5s).has_value());
  }
  // A receipt of 40 rows with one line drawn.
  static raster::RasterImagePtr stripe() {
    raster::RasterImagePtr img = raster::NewRasterImage(576, 40);
    for (int64_t x = 0; x < 300; ++x) img->SetPixelBlack(x, 10);
    return img;
  }
  testsupport::TempDir dir_{"varnel-service-"};
};

TEST_F(ServiceTest, StartUpLogOrderForMissingEmptyAndValidFiles) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> wantLog;
    const char* fileAfter;  // nullptr: no file
  };
  // Appended to every load-failure warning; the comparisons need the exact text.
  const std::string tail = " — 请通过 /config 页面配置打印机";
  // After an empty file fails to parse at EOF, it is rewritten as {} plus a line feed before the
  // load warning. A missing file stays missing, and other files are left unchanged.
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
    // Both files are removed, so each case starts from nothing and the log holds only this run.
    fs::remove(cfg());
    fs::remove(log());
    if (c.content) {
      ASSERT_TRUE(file::WriteFile(cfg(), c.content).ok());
    }
    {
      Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
      EXPECT_EQ(s.Start(cfg(), log()), "");
      // With port 0 the listening line shows :0, the configured port, not the one actually bound.
      ASSERT_TRUE(s.WaitListening(5s).has_value());
      s.Stop();
    }
    std::vector<std::string> want = c.wantLog;
    for (auto& w : want) {
      for (size_t at; (at = w.find("CFG")) != std::string::npos;) w.replace(at, 3, cfg());
    }
    // Stop adds this line, so every case's log ends with it.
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
  // The second Start must write nothing and keep the same port.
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
  // After Stop the printer registry is null, and the port no longer answers within 1 s.
  EXPECT_EQ(s.Printers(), nullptr);
  EXPECT_FALSE(testing::HttpDo(*port, "GET", "/ping", "", {}, "127.0.0.1", 1s).has_value());
}

TEST_F(ServiceTest, RestartAfterStopReadsTheConfigurationAgain) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  s.Stop();
  // The config changes while the service is stopped. Finding bar afterwards shows that Start reads
  // the file again.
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
  // Four clients keep posting to bar's endpoint with a 2 s limit each, so requests are arriving
  // throughout Stop.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done) (void)testing::HttpDo(*port, "POST", "/bar/cgi-bin/epos/service.cgi", "", {}, "127.0.0.1", 2s);
    });
  }
  // Stop runs on its own thread, so a hang shows up as a 10 s timeout instead of blocking the
  // test.
  auto stopped = std::async(std::launch::async, [&] { s.Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  done = true;
  for (auto& c : clients) c.join();
}

TEST_F(ServiceTest, ListenFailureIsLoggedAndStopLogsNothing) {
  // Holds a loopback port by binding to port 0 and listening, then reads back the port the system
  // gave.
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
  // The listening line is logged before the attempt and the error after it. Stop adds no stopping
  // line for a server that never listened.
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("INFO: HTTP listening on :{}", taken));
  EXPECT_EQ(lines.back(), fmt::format("ERROR: HTTP listen failed: listen tcp 127.0.0.1:{}: bind: address already in use", taken));
  ::close(fd);
  // Once the port is free, a later Start builds a new server that listens.
  s.Start(cfg(), log());
  EXPECT_EQ(s.WaitListening(5s), std::optional<uint16_t>(taken));
  s.Stop();
}

// A job that honours its token ends when Stop asks it to; Stop waits for
// it and nothing is reported as cut off.
TEST_F(ServiceTest, StopAsksBackgroundJobsToStopAndWaitsForThem) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  Gate started;
  std::atomic<bool> done{false};
  // The task returns only when its token is stopped or 60 s pass. Stop finishing well under
  // kStopGrace shows it signalled the token and did not wait out the grace.
  ASSERT_TRUE(s.Go("test hold", [&] {
                 started.Open();
                 (void)CurrentCancel().SleepUnlessStopped(60s);
                 done = true;
               }).ok());
  ASSERT_TRUE(started.Wait(5s));
  EXPECT_EQ(s.RunningTasks(), std::vector<std::string>{"test hold"});
  auto start = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStopGrace);
  EXPECT_TRUE(done);
  EXPECT_TRUE(s.RunningTasks().empty());
  // Nothing follows the stopping line: a task that ended on request is not logged as cut off.
  EXPECT_EQ(logLines().back(), "INFO: varnel stopping");
  // Stopped: no job is taken any more.
  EXPECT_FALSE(s.Go("test late", [] {}).ok());
  // A refused Go returns a failed status and logs an ERROR naming the task.
  EXPECT_EQ(logLines().back(), "ERROR: background task not started: task=test late err=background work has stopped");
}

// A receipt still printing on a printer that takes a byte a second does not
// hold the stop: the page being written gets the grace period, then the job
// is cut off and logged with the pages it did not print.
TEST_F(ServiceTest, StopCutsOffAReceiptStillPrinting) {
  auto crawling = testsupport::FakePrinter::Start({.receiveBuffer = 4096, .readInterval = 1s});
  ASSERT_TRUE(crawling.has_value()) << crawling.error().message();
  ASSERT_TRUE(file::WriteFile(cfg(), R"({"kitchen":{"address":")" + (*crawling)->Address() + R"("}})").ok());
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  // Three pages are sent. The 200 comes back while the printing goes on as a job.
  auto reply = testing::HttpDo(*port, "POST", "/kitchen/cgi-bin/epos/service.cgi", testsupport::PagedReceiptDocument(3));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // Waiting for the first byte ensures the job is mid-write when Stop comes.
  ASSERT_TRUE((*crawling)->WaitForTotalBytes(1, 10s));
  auto start = std::chrono::steady_clock::now();
  s.Stop();
  auto took = std::chrono::steady_clock::now() - start;
  // At least kStopGrace: the page being written gets the whole grace period before the cut.
  EXPECT_GE(took, kStopGrace);
  EXPECT_LT(took, 10s);  // about the grace on a quiet machine
  EXPECT_TRUE(s.RunningTasks().empty());
  std::vector<std::string> lines = logLines();
  auto stopping = std::find(lines.begin(), lines.end(), "INFO: varnel stopping");
  ASSERT_NE(stopping, lines.end());
  // pages_left=3 means no page counted as printed, since the first was still being written.
  EXPECT_EQ(std::vector<std::string>(stopping + 1, lines.end()),
            std::vector<std::string>{"WARN: print cut off by stop: printer=kitchen pages_left=3"});
}

// A request in progress is answered before the service stops, however long
// its handler takes (here longer than the old cut-off of 3 s).
TEST_F(ServiceTest, StopAnswersRequestsInProgress) {
  Gate gate;
  std::atomic<bool> started{false};
  // Router with a single handler that moves to a worker and blocks on the gate, keeping the
  // request in progress until the test opens it.
  RouterFactory routes = [&](Service&) {
    auto router = std::make_shared<http::Router>();
    router->Handle("/hold", [&](http::ResponseWriter& w, http::Request& r) -> http::Task {
      co_await r.ToWorker();
      started = true;
      gate.Wait(60s);
      w.Write("late");
    });
    return router;
  };
  Service s(ServiceOptions{"127.0.0.1", 0, routes});
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  // The client waits up to 60 s so it outlasts the handler's hold.
  auto reply = std::async(std::launch::async, [&] { return testing::HttpDo(*port, "GET", "/hold", "", {}, "127.0.0.1", 60s); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }, 5s));
  auto stopped = std::async(std::launch::async, [&] { s.Stop(); });
  // The handler's own pace: it ends 4 s into the stop.
  EXPECT_EQ(stopped.wait_for(4s), std::future_status::timeout);
  gate.Open();
  // Once the gate opens, the handler writes its reply, and only after that may Stop finish.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  Result<testing::HttpReply> got = reply.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "late");
}

TEST_F(ServiceTest, TaskThatThrowsIsLoggedAndEndsAlone) {
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  auto port = s.WaitListening(5s);
  ASSERT_TRUE(port.has_value());
  Gate thrown;
  // One task throws a std::exception and the other an int, which is logged as "unknown exception".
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
  // Waiting for an empty task list also covers the first throwing task, which signals nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.RunningTasks().empty(); }, 5s));
  s.Stop();
  EXPECT_TRUE(ran);
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR: background task failed: task=test throw err=boom"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR: background task failed: task=test throw int err=unknown exception"),
            1);
}

TEST_F(ServiceTest, PrinterWithChatsIsWarnedAboutWhileTheRelayIsUnusable) {
  // kitchen's chat id has surrounding spaces and bar has none, so only kitchen is warned about.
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
    testsupport::ScopedEnv url(tgsend::kRelayURLVariable, c.url);
    ASSERT_TRUE(file::WriteFile(cfg(), config).ok());
    Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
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
  auto relay = fake::FakeRelay::StartNamedInEnvironment();
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  // Slow enough that the copy can be seen among the service's jobs.
  (*relay)->SetDefaultReply(fake::RelayReply{.status = 403, .body = "", .delay = 500ms});
  auto paper = testsupport::FakePrinter::Start();
  ASSERT_TRUE(paper.has_value()) << paper.error().message();
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  ASSERT_NO_FATAL_FAILURE(startKitchen(s, (*paper)->Address(), "42,43"));
  std::shared_ptr<printer::EPrinter> p = s.LookupPrinter("kitchen");
  ASSERT_NE(p, nullptr);
  // Printing directly on the printer starts the Telegram copy as a task named after the printer.
  ASSERT_TRUE(p->PrintRasterImage(stripe()).ok());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::vector<std::string> jobs = s.RunningTasks();
        return std::find(jobs.begin(), jobs.end(), "telegram copy printer=kitchen") != jobs.end();
      },
      20s));
  const std::string head = "ERROR: telegram copy failed: printer=kitchen err=";
  ASSERT_TRUE(testsupport::WaitForText([&] { return file::ReadFile(log()).value_or(""); }, head, 1, 20s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.RunningTasks().empty(); }, 20s));
  s.Stop();
  // One send per chat: "42,43" gives two requests.
  EXPECT_EQ((*relay)->RequestCount(), 2u);
  // The joined error of the two chats spans two lines, in the order the
  // sends failed.
  auto content = file::ReadFile(log());
  ASSERT_TRUE(content.has_value());
  const std::string chat42 = "chat_id 42: telegram api status=403 body=";
  const std::string chat43 = "chat_id 43: telegram api status=403 body=";
  // Either order is accepted, as the two sends may fail in either order.
  EXPECT_TRUE(content->find(head + chat42 + "\n" + chat43 + "\n") != std::string::npos ||
              content->find(head + chat43 + "\n" + chat42 + "\n") != std::string::npos)
      << *content;
}

// A Telegram copy waiting for a relay that does not answer does not hold the
// stop either: its sends are cut after the grace period.
TEST_F(ServiceTest, StopCutsAStalledTelegramCopy) {
  auto relay = fake::FakeRelay::StartNamedInEnvironment();
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  (*relay)->SetDefaultReply(fake::RelayReply{.status = 200, .body = "{}", .delay = 60s});
  auto paper = testsupport::FakePrinter::Start();
  ASSERT_TRUE(paper.has_value()) << paper.error().message();
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  ASSERT_NO_FATAL_FAILURE(startKitchen(s, (*paper)->Address(), "42"));
  ASSERT_TRUE(s.LookupPrinter("kitchen")->PrintRasterImage(stripe()).ok());
  // Stops only once the single send is held by the relay's 60 s delay.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (*relay)->RequestCount() == 1; }, 10s));
  auto start = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // about the grace on a quiet machine
  EXPECT_TRUE(s.RunningTasks().empty());
  auto content = file::ReadFile(log());
  // The cut send is reported as a failed send request for chat 42.
  EXPECT_NE(content.value_or("").find("ERROR: telegram copy failed: printer=kitchen err=chat_id 42: send request failed"),
            std::string::npos)
      << content.value_or("");
}

// The unit gives a stop more time than the longest request may take, so that
// systemd never kills a stop that is answering requests.
TEST(ServiceUnit, TimeoutStopSecIsAboveTheLongestRequest) {
  auto unit = file::ReadFile(VARNEL_UNIT_FILE);
  ASSERT_TRUE(unit.has_value());
  // The leading line feed keeps a longer key ending in TimeoutStopSec from matching.
  std::string_view key = "\nTimeoutStopSec=";
  size_t at = unit->find(key);
  ASSERT_NE(at, std::string::npos);
  // Takes the text after the key up to the end of its line, for example "90s" or "2min".
  std::string value = unit->substr(at + key.size(), unit->find('\n', at + 1) - at - key.size());
  size_t digits = 0;
  // stol reads the leading number and reports how many characters it used; the rest is the unit,
  // so "2min" gives 2 and "min".
  long n = std::stol(value, &digits);
  std::string unitName = value.substr(digits);
  std::chrono::seconds timeout = unitName == "min" ? std::chrono::minutes(n) : std::chrono::seconds(n);
  ASSERT_TRUE(unitName == "min" || unitName == "s") << value;
  // The unit's stop timeout must exceed the longest request wait at default timings, plus the
  // grace period, plus a 5 s margin.
  EXPECT_GT(timeout, RequestWaitAtStop(printer::Timings{}) + kStopGrace + 5s);
}

// A reload is a background job: one still running when Stop comes ends
// before the registry is cleared, so it cannot fill it again.
TEST_F(ServiceTest, ReloadRunningAtStopDoesNotRefillTheRegistry) {
  ASSERT_TRUE(file::WriteFile(cfg(), R"({"bar":{"address":"127.0.0.1:9"}})").ok());
  Service s(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  // The loaded registry is kept so the held task can try to put it back after Stop.
  auto loaded = s.Printers();
  ASSERT_NE(loaded, nullptr);
  Gate started;
  ASSERT_TRUE(s.Go("config reload", [&] {
                 started.Open();
                 // Slow enough to be in flight when Stop comes.
                 (void)CurrentCancel().SleepUnlessStopped(60s);
                 // Runs once Stop cuts the sleep. Stop waits for this task before clearing the
                 // registry, so the null check below holds.
                 s.ReplacePrinters(loaded);
               }).ok());
  ASSERT_TRUE(started.Wait(5s));
  s.Stop();
  EXPECT_EQ(s.Printers(), nullptr);
  // Started again, reloads replace the registry as before.
  s.Start(cfg(), log());
  ASSERT_TRUE(s.WaitListening(5s).has_value());
  // An empty map is accepted and gives a registry of size 0, not null.
  s.ReplacePrinters(std::make_shared<const printer::PrinterMap>());
  EXPECT_EQ(s.Printers()->size(), 0u);
  s.Stop();
}

// The first lines of a fresh start come in the order of the start-up, the
// plain listener's line last among them; the HTTPS listener's lines (its
// certificate made on first use) follow it.
TEST_F(ServiceTest, StartUpLinesComeInOrderWithAndWithoutHTTPS) {
  struct Case {
    const char* name;
    std::optional<TLSSettings> tls;
    std::vector<std::string> tlsLines;  // a line ending in "..." is compared up to there
  };
  const std::string cert = (dir_ / "tls" / "cert.pem").string();
  const Case cases[] = {
      {"HTTPS off", std::nullopt, {}},
      {"HTTPS on",
       TLSSettings{.addr = "127.0.0.1:0"},
       {"INFO: TLS certificate made: " + cert + " (no certificate yet)", "INFO: TLS certificate: " + cert + " sha256=...",
        "INFO: HTTPS listening on 127.0.0.1:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole directory is wiped, so the HTTPS case starts without a certificate and logs making
    // one.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    ASSERT_TRUE(file::WriteFile(cfg(), R"({"kitchen":{"address":"127.0.0.1:9"}})").ok());
    Service s(ServiceOptions{.listenHost = "127.0.0.1", .listenPort = 0, .routes = routes::NewRouter, .tls = c.tls});
    s.Start(cfg(), log());
    ASSERT_TRUE(s.WaitListening(5s).has_value());
    if (c.tls) {
      // The HTTPS lines appear once the TLS listener is up, so the log is read after both waits.
      ASSERT_TRUE(s.WaitTLSListening(5s).has_value());
    }
    std::vector<std::string> want = {"INFO: config file: " + cfg(), "INFO: printer loaded: kitchen",
                                     "INFO: HTTP listening on :0"};
    want.insert(want.end(), c.tlsLines.begin(), c.tlsLines.end());
    std::vector<std::string> got = logLines();
    // Sizes are checked first, so the loop below cannot index past got.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // The sha256 fingerprint changes each run, so that line is compared only up to the "...".
      if (want[i].ends_with("...")) {
        EXPECT_EQ(got[i].substr(0, want[i].size() - 3), want[i].substr(0, want[i].size() - 3));
      } else {
        EXPECT_EQ(got[i], want[i]);
      }
    }
    s.Stop();
  }
}

}  // namespace
}  // namespace varnel
