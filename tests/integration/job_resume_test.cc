// Jobs that outlive the process: a receipt accepted by the real server,
// which is then killed; at the next start the pages not confirmed printed
// are printed, whole and in order, or the job is marked interrupted when
// the interruption is older than the resume window. And in process: a job
// cut off after its first page is carried on from the second.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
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
#include "raster/raster_image.h"
#include "routes/routes.h"
#include "service/service.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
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

// The test server in its own process, in `dir`.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& env) {
    const fs::path out = dir / "server.out";
    fs::remove(out);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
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

// A Telegram copy still being sent when SIGTERM comes is not recorded as
// failed: its job stays open, and the next start sends the copy without
// printing the pages again.
TEST_F(JobResume, TelegramCopyCutOffByAStopIsSentAtTheNextStart) {
  auto relay = fake::FakeRelay::Start();
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  // The first copy gets no answer while the server runs.
  (*relay)->QueueReply({.delay = std::chrono::minutes(10)});
  const std::vector<std::pair<std::string, std::string>> env = {{tgsend::kRelayURLVariable, (*relay)->URL()},
                                                                {tgsend::kCAFileVariable, (*relay)->CAFile()}};
  std::ofstream(dir_ / "config.json") << fmt::format(R"({{"ref":{{"address":"{}","telegram_chat_id":"900"}}}})",
                                                     ref_->Address());
  const std::string doc = receiptDocument(threePageRaster());
  std::string id;
  {
    ServerProcess server(dir_, env);
    ASSERT_NE(server.Port(), 0);
    auto reply = testing::HttpDo(server.Port(), "POST", "/ref/cgi-bin/epos/service.cgi", doc);
    ASSERT_TRUE(reply && reply->status == 200);
    ASSERT_TRUE(ref_->WaitForFinished(0, kWait));
    ASSERT_TRUE((*relay)->WaitForRequests(1, kWait));
    // Every page printed, the copy under way: the job is still open.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      auto l = listed(server.Port());
      if (l.size() != 1 || l[0].at("pages_printed").as_int64() != 3) return false;
      id = str(l[0], "id");
      return true;
    }, kWait));
    auto l = listed(server.Port());
    EXPECT_EQ(str(l.at(0), "status"), "pending");
    EXPECT_EQ(str(l.at(0), "telegram"), "pending");
    Terminate(server);
  }

  ServerProcess server(dir_, env);
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE((*relay)->WaitForRequests(2, kWait)) << RunLogText();
  EXPECT_EQ((*relay)->Requests()[1].Field("chat_id"), "900");
  const std::vector<boost::json::object> entries = WaitForListing(server.Port(), 2, "printed");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(str(entries[0], "resume_of"), id);
  EXPECT_EQ(str(entries[0], "telegram"), "sent");
  EXPECT_EQ(str(entries[1], "status"), "resumed");
  EXPECT_EQ(ref_->ConnectionCount(), 1u);
  EXPECT_EQ((*relay)->RequestCount(), 2u);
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
