// Jobs that outlive the process: a receipt accepted by the real server,
// which is then killed; at the next start the pages not confirmed printed
// are printed, whole and in order, or the job is marked interrupted when
// the interruption is older than the resume window, when the till never got
// its success reply, or when starts keep dying on it. A history folder that
// cannot be written holds its jobs. And in process: a job cut off after its
// first page is carried on from the second.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/runlog.h"
#include "history/history.h"
#include "integration/integration.h"
#include "printer/escpos.h"
#include "raster/raster_image.h"
#include "routes/routes.h"
#include "service/service.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/log_messages.h"
#include "support/prom_text.h"
#include "support/wait.h"
#include "tgsend/send.h"

namespace varnel::integration {
namespace {

constexpr int kPageRows = 1500;  // a page larger than the socket buffers of a stalled printer

// A 576-dot receipt of three pages split by cut bars, each page's rows
// different, so that a page out of order or cut short shows.
std::string threePageRaster() {
  std::string raster;
  std::mt19937 rng(7);
  for (int page = 0; page < 3; ++page) {
    if (page > 0) raster += std::string(3 * 72, '\0') + std::string(3 * 72, '\xFF') + std::string(3 * 72, '\0');
    for (int y = 0; y < kPageRows; ++y) {
      std::string row(72, '\0');
      for (int b = 10; b < 60; ++b) row[b] = static_cast<char>(rng() & 0x7E);
      raster += row;
    }
  }
  return raster;
}
constexpr int kRows = 3 * kPageRows + 2 * 9;

std::string receiptDocument(const std::string& raster) {
  std::string b64(boost::beast::detail::base64::encoded_size(raster.size()), '\0');
  b64.resize(boost::beast::detail::base64::encode(b64.data(), raster.data(), raster.size()));
  return fmt::format(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
      R"(<image width="576" height="{}" color="color_1" mode="mono">{}</image><cut type="feed"/>)"
      "</epos-print></s:Body></s:Envelope>",
      kRows, b64);
}

std::unique_ptr<FakePrinter> startPrinter(testsupport::FakePrinterOptions options) {
  auto p = FakePrinter::Start(options);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// The entries of /api/history, newest first.
std::vector<boost::json::object> listed(uint16_t port) {
  auto reply = testing::HttpDo(port, "GET", "/api/history?limit=200");
  std::vector<boost::json::object> out;
  if (!reply || reply->status != 200) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply->body, ec);
  if (ec) return out;
  for (const boost::json::value& e : v.at("entries").as_array()) out.push_back(e.as_object());
  return out;
}

std::string str(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The samples of "/metrics".
testsupport::Samples scraped(uint16_t port) {
  auto reply = testing::HttpDo(port, "GET", "/metrics");
  if (!reply || reply->status != 200) return {};
  return testsupport::ParseExposition(reply->body).value_or(testsupport::Samples{});
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Makes the calling process's mounts its own; false when it may not.
bool ownMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether this test may give a process a mount namespace of its own, asked
// of a child so that the test process keeps its own.
bool mayMount() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(ownMountNamespace() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The alerts of `event` that `receiver` got, in order.
std::vector<boost::json::object> JobAlerts(const fake::FakeRelay& receiver, std::string_view event) {
  std::vector<boost::json::object> out;
  for (const fake::RelayRequest& r : receiver.Requests()) {
    boost::system::error_code ec;
    boost::json::value a = boost::json::parse(r.body, ec);
    if (!ec && a.is_object() && str(a.as_object(), "event") == event) {
      out.push_back(a.as_object());
    }
  }
  return out;
}

// The test server in its own process, in `dir`. With `readOnly`, that
// folder is mounted read-only for the process (a read-only bind mount in a
// mount namespace of its own): writes to it fail for root too.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const Env& env, const fs::path& readOnly = {}) {
    const fs::path out = dir / "server.out";
    fs::remove(out);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      if (!readOnly.empty() &&
          (!ownMountNamespace() || ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           ::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
        ::_exit(126);
      }
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(VARNEL_TEST_SERVER, VARNEL_TEST_SERVER, nullptr);
      ::_exit(127);
    }
    // Its standard output holds the log lines and "PORT <n>" once listening.
    std::string text;
    if (!testsupport::WaitUntil([&] {
          text = file::ReadFile(out.string()).value_or("");
          size_t at = text.find("\nPORT ");
          return at != std::string::npos && text.find('\n', at + 1) != std::string::npos;
        }, kWait)) {
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find("\nPORT ") + 6)));
  }
  ~ServerProcess() { Kill(); }
  uint16_t Port() const { return port_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  struct Exit {
    bool exited = false;  // it ended by itself within the wait, not by a signal
    int status = -1;
    std::chrono::milliseconds took{};
  };
  // Sends SIGTERM and waits for the process to end; one that does not end
  // within the wait is killed.
  Exit Terminate() {
    Exit out;
    if (pid_ <= 0) return out;
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!testsupport::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kWait)) {
      Kill();
      return out;
    }
    pid_ = -1;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    out.exited = WIFEXITED(status);
    out.status = out.exited ? WEXITSTATUS(status) : -1;
    return out;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class JobResume : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("varnel-resume-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ref_ = startPrinter({});
    slow_ = startPrinter({.mode = FakeMode::kStall, .receiveBuffer = 4096});
    std::ofstream(dir_ / "config.json") << fmt::format(R"({{"ref":{{"address":"{}"}},"slow":{{"address":"{}"}}}})",
                                                       ref_->Address(), slow_->Address());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Prints the receipt on the reference printer (a first run) and gives
  // the bytes every complete print of it sends.
  std::string ReferenceBytes(const std::string& doc) {
    ServerProcess server(dir_, {});
    EXPECT_NE(server.Port(), 0);
    auto reply = testing::HttpDo(server.Port(), "POST", "/ref/cgi-bin/epos/service.cgi", doc);
    EXPECT_TRUE(reply && reply->status == 200);
    EXPECT_TRUE(ref_->WaitForFinished(0, kWait));
    // Ended before the kill: not taken up again.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto l = listed(server.Port());
      return !l.empty() && str(l[0], "status") == "printed";
    }, kWait));
    return ref_->Connections().at(0);
  }

  // A receipt accepted by the stalled printer, which takes none of its
  // pages; gives the job's id.
  std::string AcceptOnSlow(const ServerProcess& server, const std::string& doc) {
    auto reply = testing::HttpDo(server.Port(), "POST", "/slow/cgi-bin/epos/service.cgi", doc);
    EXPECT_TRUE(reply && reply->status == 200);
    EXPECT_TRUE(slow_->WaitForConnections(1, kWait));
    auto l = listed(server.Port());
    EXPECT_FALSE(l.empty());
    std::string id = l.empty() ? "" : str(l[0], "id");
    EXPECT_EQ(l.empty() ? "" : str(l[0], "status"), "pending");
    return id;
  }

  // A receipt accepted by the stalled printer, then the server killed.
  std::string AcceptThenKill(const std::string& doc, const std::vector<std::pair<std::string, std::string>>& env) {
    ServerProcess server(dir_, env);
    EXPECT_NE(server.Port(), 0);
    std::string id = AcceptOnSlow(server, doc);
    server.Kill();  // kill -9 after the reply, with no page confirmed
    slow_->Resume();  // the printer reads again; the dead run's connection ends
    return id;
  }

  // Stops the server with SIGTERM, which must end it cleanly.
  static void Terminate(ServerProcess& server) {
    ServerProcess::Exit exit = server.Terminate();
    ASSERT_TRUE(exit.exited) << "no exit within " << kWait.count() << " s of SIGTERM";
    EXPECT_EQ(exit.status, 0);
    // Five seconds on an idle machine; the bound is the wait's.
    std::printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(exit.took.count()));
  }

  std::string RunLogText() const { return file::ReadFile((dir_ / "run.log").string()).value_or(""); }

  // Waits until the history lists `count` jobs, the newest in `status`, and
  // gives them newest first; none when that does not come.
  static std::vector<boost::json::object> WaitForListing(uint16_t port, size_t count, std::string_view status) {
    std::vector<boost::json::object> entries;
    if (!testsupport::WaitUntil([&] {
          entries = listed(port);
          return entries.size() == count && str(entries[0], "status") == status;
        }, kWait)) {
      return {};
    }
    return entries;
  }

  fs::path dir_;
  std::unique_ptr<FakePrinter> ref_, slow_;
};

TEST_F(JobResume, KilledAfterTheReplyEveryUnconfirmedPageArrivesAtTheNextStart) {
  const std::string doc = receiptDocument(threePageRaster());
  const std::string want = ReferenceBytes(doc);
  const std::string id = AcceptThenKill(doc, {});
  ASSERT_FALSE(id.empty());

  ServerProcess server(dir_, {});
  ASSERT_NE(server.Port(), 0);
  // The dead run's connection, then the resumed job's: all three pages.
  ASSERT_TRUE(slow_->WaitForFinished(1, kWait));
  EXPECT_EQ(slow_->Connections().at(1).size(), want.size());
  EXPECT_TRUE(slow_->Connections().at(1) == want);
  const std::vector<boost::json::object> entries = WaitForListing(server.Port(), 3, "printed");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(str(entries[0], "route"), "resume");
  EXPECT_EQ(str(entries[0], "resume_of"), id);
  EXPECT_EQ(entries[0].at("pages_printed").as_int64(), 3);
  EXPECT_EQ(str(entries[1], "id"), id);
  EXPECT_EQ(str(entries[1], "status"), "resumed");
  EXPECT_EQ(str(entries[1], "resumed_as"), str(entries[0], "id"));
  auto log = file::ReadFile((dir_ / "run.log").string()).value_or("");
  EXPECT_NE(log.find("INFO: job resumed: id=" + id + " new=" + str(entries[0], "id")), std::string::npos) << log;
  testsupport::Samples m = scraped(server.Port());
  EXPECT_EQ(m[testsupport::Series("varnel_jobs_resumed_total")], 1);
  EXPECT_EQ(m[testsupport::Series("varnel_jobs_interrupted_total")], 0);
  EXPECT_EQ(m[testsupport::Series("varnel_pages_printed_total", {{"printer", "slow"}})], 3);
}

// A receipt moved to the backup because its printer could not be reached,
// killed while the backup prints it: the next start takes it up on the
// backup, not on its own printer, with the banner and every page.
TEST_F(JobResume, ReceiptKilledWhileMovingIsTakenUpOnTheBackup) {
  const std::string doc = receiptDocument(threePageRaster());
  const std::string want = ReferenceBytes(doc);
  auto gone = startPrinter({.mode = FakeMode::kRefuse});
  ASSERT_NE(gone, nullptr);
  std::ofstream(dir_ / "config.json") << fmt::format(
      R"({{"ref":{{"address":"{}"}},"slow":{{"address":"{}"}},"kitchen":{{"address":"{}","backup":"slow"}}}})",
      ref_->Address(), slow_->Address(), gone->Address());
  std::string id;
  {
    ServerProcess server(dir_, {});
    ASSERT_NE(server.Port(), 0);
    auto reply = testing::HttpDo(server.Port(), "POST", "/kitchen/cgi-bin/epos/service.cgi", doc);
    ASSERT_TRUE(reply && reply->status == 200);
    ASSERT_TRUE(slow_->WaitForConnections(1, kWait));
    auto l = listed(server.Port());
    ASSERT_FALSE(l.empty());
    id = str(l[0], "id");
    EXPECT_EQ(str(l[0], "moved_to"), "slow");
    EXPECT_EQ(str(l[0], "status"), "pending");
    server.Kill();  // kill -9 with no page confirmed on the backup
  }
  slow_->Resume();

  ServerProcess server(dir_, {});
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(slow_->WaitForFinished(1, kWait));
  const std::vector<uint8_t> banner = printer::GetMovedBannerCmds("kitchen");
  EXPECT_TRUE(slow_->Connections().at(1) == std::string(banner.begin(), banner.end()) + want);
  const std::vector<boost::json::object> entries = WaitForListing(server.Port(), 3, "printed");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(str(entries[0], "resume_of"), id);
  EXPECT_EQ(str(entries[0], "printer"), "kitchen");
  EXPECT_EQ(str(entries[0], "moved_to"), "slow");
  EXPECT_EQ(str(entries[0], "move_reason"), "unreachable");
  EXPECT_EQ(entries[0].at("pages_printed").as_int64(), 3);
  EXPECT_EQ(str(entries[1], "status"), "resumed");
  const std::string log = RunLogText();
  EXPECT_NE(log.find("INFO: job resumed: id=" + id + " new=" + str(entries[0], "id") + " route=epos printer=kitchen"),
            std::string::npos)
      << log;
  // The move was logged once, by the run that made it.
  EXPECT_EQ(log.find("moved to backup"), log.rfind("moved to backup")) << log;
}

// SIGTERM with one job printed and one cut off on a printer that reads
// nothing: the process ends, names the job it cut off, and the next start
// takes up that job, and only that one, from its first page.
TEST_F(JobResume, StoppedAfterTheReplyOnlyTheJobCutOffIsTakenUpAtTheNextStart) {
  const std::string doc = receiptDocument(threePageRaster());
  const std::string want = ReferenceBytes(doc);
  std::string printedID, cutID;
  {
    ServerProcess server(dir_, {});
    ASSERT_NE(server.Port(), 0);
    auto reply = testing::HttpDo(server.Port(), "POST", "/ref/cgi-bin/epos/service.cgi", doc);
    ASSERT_TRUE(reply && reply->status == 200);
    ASSERT_TRUE(ref_->WaitForFinished(1, kWait));
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      auto l = listed(server.Port());
      if (l.size() != 2 || str(l[0], "status") != "printed") return false;
      printedID = str(l[0], "id");
      return true;
    }, kWait));
    cutID = AcceptOnSlow(server, doc);
    ASSERT_FALSE(cutID.empty());
    Terminate(server);
  }
  std::string log = RunLogText();
  EXPECT_NE(log.find("WARN: print cut off by stop: printer=slow pages_left=3\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("print cut off by stop: printer=ref"), std::string::npos) << log;
  slow_->Resume();  // the stopped run's connection ends

  ServerProcess server(dir_, {});
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(slow_->WaitForFinished(1, kWait));
  EXPECT_EQ(slow_->Connections().at(1).size(), want.size());
  EXPECT_TRUE(slow_->Connections().at(1) == want);
  const std::vector<boost::json::object> entries = WaitForListing(server.Port(), 4, "printed");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(str(entries[0], "resume_of"), cutID);
  EXPECT_EQ(str(entries[0], "printer"), "slow");
  EXPECT_EQ(entries[0].at("pages_printed").as_int64(), 3);
  EXPECT_EQ(str(entries[1], "id"), cutID);
  EXPECT_EQ(str(entries[1], "status"), "resumed");
  EXPECT_EQ(str(entries[2], "id"), printedID);
  EXPECT_EQ(str(entries[2], "status"), "printed");
  // Jobs are taken up before the server listens: the log names every one.
  log = RunLogText();
  const std::string resumed = "INFO: job resumed: id=";
  const size_t at = log.find(resumed);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.compare(at + resumed.size(), cutID.size() + 1, cutID + " "), 0) << log;
  EXPECT_EQ(log.find(resumed, at + 1), std::string::npos) << log;
  // The printed job was not printed again: the reference run's connection
  // and the stopped run's.
  EXPECT_EQ(ref_->ConnectionCount(), 2u);
}

// A Telegram send still under way when SIGTERM comes is not recorded as
// failed: its job stays open, and the next start makes it without printing
// anything again. So for the copy of a receipt printed after its reply, the
// copy of a test page printed before it, and a receipt sent to its chats
// again from the history.
TEST_F(JobResume, TelegramSendCutOffByAStopIsMadeAtTheNextStart) {
  std::ofstream(dir_ / "config.json") << fmt::format(R"({{"ref":{{"address":"{}","telegram_chat_id":"900"}}}})",
                                                     ref_->Address());
  const std::string doc = receiptDocument(threePageRaster());
  struct Case {
    const char* name;
    int sentFirst;  // sends the relay answers at once, before the one cut off
    // Starts the job whose send is cut off and gives its id, once the
    // relay holds that send.
    std::function<std::string(uint16_t port, fake::FakeRelay& relay)> start;
  };
  const Case cases[] = {
      {"copy of a receipt", 0,
       [&](uint16_t port, fake::FakeRelay& relay) {
         auto reply = testing::HttpDo(port, "POST", "/ref/cgi-bin/epos/service.cgi", doc);
         EXPECT_TRUE(reply && reply->status == 200);
         EXPECT_TRUE(ref_->WaitForFinished(0, kWait));
         EXPECT_TRUE(relay.WaitForRequests(1, kWait));
         // Every page printed, the copy under way: the job is still open.
         std::string id;
         EXPECT_TRUE(testsupport::WaitUntil([&] {
           auto l = listed(port);
           if (l.size() != 1 || l[0].at("pages_printed").as_int64() != 3) return false;
           id = str(l[0], "id");
           return true;
         }, kWait));
         return id;
       }},
      {"copy of a test page", 0,
       [&](uint16_t port, fake::FakeRelay& relay) {
         auto reply = testing::HttpDo(port, "POST", "/ref/cgi-bin/epos/service.cgi",
                                      testsupport::Soap("<text>Test print</text><cut/>"));
         EXPECT_TRUE(reply && reply->status == 200);
         EXPECT_TRUE(relay.WaitForRequests(1, kWait));
         auto l = listed(port);
         EXPECT_EQ(l.size(), 1u);
         EXPECT_EQ(l.empty() ? "" : str(l[0], "kind"), "test_page");
         return l.empty() ? std::string() : str(l[0], "id");
       }},
      {"receipt sent again from the history", 1,
       [&](uint16_t port, fake::FakeRelay& relay) {
         auto sent = testing::HttpDo(port, "POST", "/telegram/900/cgi-bin/epos/service.cgi", doc);
         EXPECT_TRUE(sent && sent->status == 200);
         std::vector<boost::json::object> l = WaitForListing(port, 1, "printed");
         EXPECT_EQ(l.size(), 1u);
         auto again = testing::HttpDo(port, "POST", "/api/history/" + (l.empty() ? "" : str(l[0], "id")) + "/reprint",
                                      "{}");
         EXPECT_TRUE(again && again->status == 200);
         EXPECT_TRUE(relay.WaitForRequests(2, kWait));
         l = listed(port);
         EXPECT_EQ(l.size(), 2u);
         EXPECT_EQ(l.empty() ? "" : str(l[0], "route"), "reprint");
         return l.empty() ? std::string() : str(l[0], "id");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "history");
    auto relay = fake::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    for (int i = 0; i < c.sentFirst; ++i) (*relay)->QueueReply({});
    // The send to be cut off gets no answer while the server runs.
    (*relay)->QueueReply({.delay = std::chrono::minutes(10)});
    const Env env = {{tgsend::kRelayURLVariable, (*relay)->URL()}, {tgsend::kCAFileVariable, (*relay)->CAFile()}};
    std::string id;
    {
      ServerProcess server(dir_, env);
      ASSERT_NE(server.Port(), 0);
      id = c.start(server.Port(), **relay);
      ASSERT_FALSE(id.empty());
      auto l = listed(server.Port());
      EXPECT_EQ(str(l.at(0), "status"), "pending");
      Terminate(server);
    }
    const size_t printed = ref_->ConnectionCount();
    const size_t sends = (*relay)->RequestCount();

    ServerProcess server(dir_, env);
    ASSERT_NE(server.Port(), 0);
    ASSERT_TRUE((*relay)->WaitForRequests(sends + 1, kWait)) << RunLogText();
    EXPECT_EQ((*relay)->Requests()[sends].Field("chat_id"), "900");
    const std::vector<boost::json::object> entries = WaitForListing(server.Port(), c.sentFirst + 2, "printed");
    ASSERT_EQ(entries.size(), c.sentFirst + 2u);
    EXPECT_EQ(str(entries[0], "resume_of"), id);
    if (!str(entries[0], "printer").empty()) {
      EXPECT_EQ(str(entries[0], "telegram"), "sent");
    }
    EXPECT_EQ(str(entries[1], "status"), "resumed");
    EXPECT_EQ(ref_->ConnectionCount(), printed);
    EXPECT_EQ((*relay)->RequestCount(), sends + 1);
  }
}

// A label list is answered once the printer has taken it: a till whose
// request died with the process was not told it printed, and retries. The
// next start prints none of it by itself; the list stays in the history,
// interrupted, to be printed by hand.
TEST_F(JobResume, LabelListTheTillSawFailIsNotPrintedAtTheNextStart) {
  std::ofstream(dir_ / "config.json") << fmt::format(R"({{"xp-236b":{{"address":"{}"}}}})", slow_->Address());
  // Some 5 MB of program: more than the socket buffers take, so the till
  // waits while the printer reads nothing.
  constexpr int kLabels = 50'000;
  std::string labels = "[";
  for (int i = 0; i < kLabels; ++i) labels += fmt::format(R"({}{{"name":"Milk {}","price":2.5}})", i ? "," : "", i);
  labels += "]";
  std::string id;
  {
    ServerProcess server(dir_, {});
    ASSERT_NE(server.Port(), 0);
    std::atomic<bool> answered = false;
    Result<testing::HttpReply> reply = Fail(Error::New("not sent"));
    std::jthread till([&] {
      reply = testing::HttpDo(server.Port(), "POST", "/tspl/label01", labels);
      answered = true;
    });
    ASSERT_TRUE(slow_->WaitForConnections(1, kWait));
    std::vector<boost::json::object> l = WaitForListing(server.Port(), 1, "pending");
    ASSERT_EQ(l.size(), 1u);
    id = str(l[0], "id");
    EXPECT_FALSE(answered);
    server.Kill();  // kill -9 while the till waits
    till.join();
    EXPECT_FALSE(reply && reply->status == 200);
  }
  slow_->Resume();  // the printer reads again; the dead run's connection ends

  ServerProcess server(dir_, {});
  ASSERT_NE(server.Port(), 0);
  std::this_thread::sleep_for(5s);  // long enough for a print taken up to reach the printer
  EXPECT_EQ(slow_->ConnectionCount(), 1u);
  std::vector<boost::json::object> entries = WaitForListing(server.Port(), 1, "interrupted");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(str(entries[0], "id"), id);
  EXPECT_EQ(str(entries[0], "route"), "tspl01");
  EXPECT_NE(RunLogText().find("WARN: job interrupted: id=" + id + " route=tspl01 printer=xp-236b"),
            std::string::npos)
      << RunLogText();

  // Printed by hand, whole, once.
  auto reprint = testing::HttpDo(server.Port(), "POST", "/api/history/" + id + "/reprint", "");
  ASSERT_TRUE(reprint && reprint->status == 200) << (reprint ? reprint->body : reprint.error().message());
  ASSERT_TRUE(slow_->WaitForFinished(1, kWait));
  EXPECT_EQ(slow_->ConnectionCount(), 2u);
  EXPECT_EQ(testsupport::CountOf(slow_->Connections().at(1), "\r\nPRINT 1,1\r\n"), static_cast<size_t>(kLabels));
}

// Two receipts left unfinished by kill -9, then a history folder that
// cannot be written: each start names both jobs, alerts them and lists
// them, and prints neither (their end could not be written, so every start
// would print them again). Once the folder can be written, the next start
// takes them up.
TEST_F(JobResume, JobsOfAHistoryThatCannotBeWrittenAreHeldUntilItCanBe) {
  if (!mayMount()) GTEST_SKIP() << "no right to make a mount namespace here";
  const std::string doc = receiptDocument(threePageRaster());
  const std::string want = ReferenceBytes(doc);
  auto alerts = fake::FakeRelay::Start();
  ASSERT_TRUE(alerts.has_value()) << alerts.error().message();
  const Env env = {{"VARNEL_ALERT_URL", fmt::format("https://127.0.0.1:{}/hook", (*alerts)->Port())},
                   {"VARNEL_ALERT_CA_FILE", (*alerts)->CAFile()}};
  std::vector<std::string> ids;
  {
    ServerProcess server(dir_, env);
    ASSERT_NE(server.Port(), 0);
    ids.push_back(AcceptOnSlow(server, doc));
    ids.push_back(AcceptOnSlow(server, doc));
    ASSERT_TRUE(slow_->WaitForConnections(2, kWait));
    server.Kill();
  }
  ASSERT_FALSE(ids[0].empty() || ids[1].empty() || ids[0] == ids[1]);
  slow_->Resume();

  constexpr int kStarts = 2;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("read-only start " + std::to_string(start));
    ServerProcess server(dir_, env, dir_ / "history");
    ASSERT_NE(server.Port(), 0) << RunLogText();
    std::vector<boost::json::object> l = listed(server.Port());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(str(l[0], "id"), ids[1]);
    EXPECT_EQ(str(l[1], "id"), ids[0]);
    EXPECT_EQ(str(l[0], "status"), "pending");
    EXPECT_EQ(str(l[1], "status"), "pending");
    // Alerts still waiting are dropped at a stop.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return JobAlerts(**alerts, "job_held").size() == 2u * start; }, kWait));
    Terminate(server);
  }
  EXPECT_EQ(slow_->ConnectionCount(), 2u);  // the dead run's only
  const std::string log = RunLogText();
  for (const std::string& id : ids) {
    EXPECT_EQ(testsupport::CountOf(log, "WARN: job held: history cannot be written: id=" + id +
                                            " route=epos printer=slow chatID= pages_left="),
              static_cast<size_t>(kStarts))
        << log;
  }
  std::vector<std::string> alerted;
  for (const boost::json::object& a : JobAlerts(**alerts, "job_held")) {
    EXPECT_EQ(str(a, "printer"), "slow");
    alerted.push_back(str(a, "job"));
  }
  std::sort(alerted.begin(), alerted.end());
  EXPECT_EQ(alerted, (std::vector<std::string>{ids[0], ids[0], ids[1], ids[1]}));

  ServerProcess server(dir_, env);
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(slow_->WaitForFinished(3, kWait));
  EXPECT_TRUE(slow_->Connections().at(2) == want);
  EXPECT_TRUE(slow_->Connections().at(3) == want);
  // The two resumed jobs end in either order: both are waited for.
  std::vector<boost::json::object> entries = WaitForListing(server.Port(), 5, "printed");
  (void)testsupport::WaitUntil([&] {
    entries = listed(server.Port());
    return entries.size() == 5u && str(entries[0], "status") == "printed" && str(entries[1], "status") == "printed";
  }, kWait);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(str(entries[1], "status"), "printed");
  EXPECT_EQ(std::set<std::string>({str(entries[0], "resume_of"), str(entries[1], "resume_of")}),
            std::set<std::string>(ids.begin(), ids.end()));
}

// A start that dies on a job, again and again, before the job confirms a
// page: three starts take it up, the fourth marks it interrupted, so its
// first page is printed three times at most.
TEST_F(JobResume, CrashLoopTakesAJobUpThreeTimesThenMarksItInterrupted) {
  auto alerts = fake::FakeRelay::Start();
  ASSERT_TRUE(alerts.has_value()) << alerts.error().message();
  const Env env = {{"VARNEL_ALERT_URL", fmt::format("https://127.0.0.1:{}/hook", (*alerts)->Port())},
                   {"VARNEL_ALERT_CA_FILE", (*alerts)->CAFile()}};
  const std::string doc = receiptDocument(threePageRaster());
  {
    ServerProcess server(dir_, env);
    ASSERT_NE(server.Port(), 0);
    ASSERT_FALSE(AcceptOnSlow(server, doc).empty());
    server.Kill();
  }
  // The printer takes no page: each start dies with page 1 under way.
  for (size_t start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ServerProcess server(dir_, env);
    ASSERT_NE(server.Port(), 0);
    ASSERT_TRUE(slow_->WaitForConnections(1 + start, kWait));
    server.Kill();
  }
  ServerProcess server(dir_, env);
  ASSERT_NE(server.Port(), 0);
  // Taken up before the server listens, or not at all.
  const std::vector<boost::json::object> entries = WaitForListing(server.Port(), 4, "interrupted");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(slow_->ConnectionCount(), 4u);
  EXPECT_EQ(entries[0].at("attempts").as_int64(), 3);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(str(entries[i], "status"), "resumed");
  const std::string id = str(entries[0], "id");
  const std::string log = RunLogText();
  const size_t at = log.find("WARN: job interrupted: id=" + id + " route=resume printer=slow chatID= pages_left=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(" (taken up 3 times without a page confirmed)")) << line;
  std::vector<boost::json::object> alerted;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    alerted = JobAlerts(**alerts, "job_interrupted");
    return !alerted.empty();
  }, kWait));
  ASSERT_EQ(alerted.size(), 1u);
  EXPECT_EQ(str(alerted[0], "job"), id);
  EXPECT_EQ(str(alerted[0], "printer"), "slow");
  slow_->Resume();
  Terminate(server);
  EXPECT_EQ(slow_->ConnectionCount(), 4u);
}

// The printer is still coming back when the killed server starts again:
// the job taken up waits for it, as a running job waits after a drop,
// rather than failing at its first dial.
TEST_F(JobResume, APrinterAwayAtTheNextStartIsWaitedFor) {
  const std::string doc = receiptDocument(threePageRaster());
  const std::string want = ReferenceBytes(doc);
  const std::string id = AcceptThenKill(doc, {});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(slow_->WaitForFinished(0, kWait));
  const std::string address = slow_->Address();
  slow_.reset();
  slow_ = startPrinter({.address = address, .upAfter = 2s});
  ASSERT_NE(slow_, nullptr);

  ServerProcess server(dir_, {});
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(slow_->WaitForFinished(0, kWait));
  EXPECT_TRUE(slow_->Connections().at(0) == want);
  std::vector<boost::json::object> entries;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    entries = listed(server.Port());
    return entries.size() == 3 && entries[0].at("done").as_bool();
  }, kWait));
  EXPECT_EQ(str(entries[0], "resume_of"), id);
  EXPECT_EQ(str(entries[0], "status"), "printed") << str(entries[0], "error");
}

TEST_F(JobResume, AfterTheWindowNothingIsPrintedAndTheJobIsMarkedInterrupted) {
  const std::string doc = receiptDocument(threePageRaster());
  const std::vector<std::pair<std::string, std::string>> env = {{"VARNEL_RESUME_WINDOW", "1"}};
  const std::string id = AcceptThenKill(doc, env);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(slow_->WaitForConnections(1, kWait));
  std::this_thread::sleep_for(2500ms);  // longer than the window of 1 s

  ServerProcess server(dir_, env);
  ASSERT_NE(server.Port(), 0);
  const std::vector<boost::json::object> entries = WaitForListing(server.Port(), 1, "interrupted");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(str(entries[0], "id"), id);
  auto log = file::ReadFile((dir_ / "run.log").string()).value_or("");
  EXPECT_NE(log.find("WARN: job interrupted: id=" + id), std::string::npos) << log;
  testsupport::Samples m = scraped(server.Port());
  EXPECT_EQ(m[testsupport::Series("varnel_jobs_interrupted_total")], 1);
  EXPECT_EQ(m[testsupport::Series("varnel_jobs_resumed_total")], 0);
  // The decision is made before the server listens: nothing more reached
  // the printer than the dead run's connection.
  EXPECT_EQ(slow_->ConnectionCount(), 1u);
}

// In process: a job whose first page was confirmed when the service
// stopped is carried on from its second page, and its Telegram copy, not
// yet sent, is sent.
TEST_F(JobResume, JobCutOffAfterItsFirstPageGoesOnFromTheSecond) {
  const std::string raster = threePageRaster();
  const std::string want = ReferenceBytes(receiptDocument(raster));
  auto relay = fake::FakeRelay::StartNamedInEnvironment();
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "config.json") << fmt::format(
      R"({{"kitchen":{{"address":"{}","telegram_chat_id":"900"}}}})", ref_->Address());
  std::string id;
  {
    RunLog log;
    history::Store store(log);
    store.Open((other / "history").string(), {});
    auto img = raster::NewRasterImage(576, kRows);
    std::copy(raster.begin(), raster.end(), img->Content.begin());
    auto rec = store.Begin(history::Entry{.route = "epos", .kind = "receipt", .printer = "kitchen", .chats = "900",
                                          .telegram = std::string(history::kCopyPending)},
                           img);
    rec->Observer().onPages(3);
    rec->Observer().onPage(0, Error());
    id = rec->id();
  }
  Service service(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
  service.Start((other / "config.json").string(), (other / "run.log").string());
  ASSERT_TRUE(service.WaitListening(5s).has_value());
  ASSERT_TRUE(ref_->WaitForFinished(1, kWait));
  const std::string got = ref_->Connections().at(1);
  // Pages two and three, whole: the end of the full print.
  ASSERT_LT(got.size(), want.size() * 3 / 4);
  EXPECT_GT(got.size(), want.size() / 2);
  EXPECT_TRUE(want.ends_with(got));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto e = service.History().Get(id);
    return e && e->status() == history::Status::kResumed;
  }, kWait));
  history::Entry old = *service.History().Get(id);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto e = service.History().Get(old.resumedAs);
    return e && e->done;
  }, kWait));
  history::Entry next = *service.History().Get(old.resumedAs);
  EXPECT_EQ(next.status(), history::Status::kPrinted);
  EXPECT_EQ(next.pagesPrinted, 3);
  EXPECT_EQ(next.resumeOf, id);
  ASSERT_TRUE((*relay)->WaitForRequests(1, kWait));
  EXPECT_EQ((*relay)->Requests()[0].Field("chat_id"), "900");
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto e = service.History().Get(next.id);
    return e && e->telegram == history::kCopySent;
  }, kWait));
  service.Stop();
  EXPECT_EQ((*relay)->Requests().size(), 1u);
}

}  // namespace
}  // namespace varnel::integration
