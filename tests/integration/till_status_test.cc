// What tills, pages and operators learn of a printer's state, against the
// real server on loopback and fake printers that answer DLE EOT: the SDK's
// status request, the refusal of a receipt at paper end, a page lost when
// the paper runs out, the run-log lines, /api/status and the alerts (to a
// loopback HTTP receiver and to an HTTPS one).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "routes/routes.h"
#include "service/alerts.h"
#include "service/service.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/service_log.h"
#include "support/start_printer.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using testsupport::StartPrinter;
using testsupport::EposResponse;
using testsupport::FakeStatus;
using testsupport::ImageDocument;
using testsupport::kEposSuccess;
using testsupport::Soap;

constexpr auto kWait = 15s;
constexpr uint32_t kPaperEndStatus = 8 | 131072 | 524288;

// The SDK's status document.
const std::string kStatusDoc = Soap("");

// A receipt 576 dots wide: `pages` blocks of 60 ink rows, a cut bar
// between two blocks.
std::string receiptDocument(int pages) {
  constexpr int kRowBytes = 72, kInk = 60;
  std::string raster;
  for (int p = 0; p < pages; ++p) {
    if (p > 0) {
      raster += std::string(3 * kRowBytes, '\0') + std::string(3 * kRowBytes, '\xFF') + std::string(3 * kRowBytes, '\0');
    }
    for (int r = 0; r < kInk; ++r) {
      std::string row(kRowBytes, '\0');
      for (int b = 10; b < 40; ++b) row[b] = static_cast<char>(0x20 + (r * 7 + b + p) % 90);
      raster += row;
    }
  }
  return ImageDocument(576, static_cast<int>(raster.size()) / kRowBytes, raster);
}

// A loopback HTTP server that records what is posted to it and answers
// with the statuses it is given, in turn (200 once they are used up). It
// can hold its replies until released.
class AlertReceiver {
 public:
  AlertReceiver() {
    auto router = std::make_shared<http::Router>();
    router->Handle("/alert", [this](http::ResponseWriter& w, http::Request& r) -> http::Task {
      Result<std::string_view> body = co_await r.ReadBody();
      co_await r.ToWorker();
      int status = 200;
      {
        std::unique_lock lock(mu_);
        bodies_.push_back(body ? std::string(*body) : std::string("<unreadable>"));
        contentTypes_.push_back(r.header.Get("Content-Type").value_or(""));
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        if (!statuses_.empty()) {
          status = statuses_.front();
          statuses_.erase(statuses_.begin());
        }
      }
      w.WriteHeader(status);
      w.Write("{}");
    });
    server_ = std::make_shared<http::Server>("127.0.0.1", 0, router);
    server_->OnListening([this](uint16_t port) {
      std::scoped_lock lock(mu_);
      port_ = port;
      changed_.notify_all();
    });
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return port_ != 0; });
  }
  ~AlertReceiver() {
    Release();
    server_->Shutdown();
    thread_.join();
  }
  std::string URL() {
    std::scoped_lock lock(mu_);
    return fmt::format("http://127.0.0.1:{}/alert", port_);
  }
  void Answer(std::vector<int> statuses) {
    std::scoped_lock lock(mu_);
    statuses_ = std::move(statuses);
  }
  void Hold() {
    std::scoped_lock lock(mu_);
    held_ = true;
  }
  void Release() {
    std::scoped_lock lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> Bodies() {
    std::scoped_lock lock(mu_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    std::scoped_lock lock(mu_);
    return contentTypes_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  uint16_t port_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  std::vector<int> statuses_;
  bool held_ = false;
  std::shared_ptr<http::Server> server_;
  std::thread thread_;
};

class TillStatus : public ::testing::Test {
 protected:
  void TearDown() override { service_.reset(); }

  // Names the alert receiver, and the authorities that vouch for it, for
  // the rest of the test.
  void SetAlertTarget(const std::string& url, std::optional<std::string> caFile = std::nullopt) {
    alertURL_.emplace(alerts::kURLVariable, url);
    alertCA_.emplace(alerts::kCAFileVariable, std::move(caFile));
  }

  // Starts the service with printers of those names at those addresses.
  void StartService(const std::vector<std::pair<std::string, std::string>>& printers) {
    std::string config = "{";
    for (const auto& [name, address] : printers) {
      if (config.size() > 1) config += ',';
      config += fmt::format(R"("{}":{{"address":"{}"}})", name, address);
    }
    service_ = std::make_unique<Service>(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
    auto port = testsupport::StartInDir(*service_, dir_, config + "}");
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  testing::HttpReply Post(const std::string& name, const std::string& body) {
    // What the SDK sends with every request.
    auto reply = testing::HttpDo(port_, "POST", "/" + name + "/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000",
                                 body,
                                 {{"Content-Type", "text/xml; charset=utf-8"},
                                  {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"},
                                  {"SOAPAction", "\"\""}});
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : testing::HttpReply{};
  }

  std::string LogText() { return testsupport::LogText(*service_); }
  bool WaitForLog(const std::string& line, size_t n = 1) { return testsupport::WaitForLog(*service_, line, n, kWait); }
  // Polls the status request until its reply is `want` (the entry goes
  // stale after a few seconds, so this waits for a fresh look).
  bool WaitForStatusReply(const std::string& name, const std::string& want) {
    return testsupport::WaitUntil([&] { return Post(name, kStatusDoc).body == want; }, kWait);
  }
  boost::json::value StatusAPI() {
    auto reply = testing::HttpDo(port_, "GET", "/api/status", "", {{"Host", "till.example"}});
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply->header.Get("Content-Type"), "application/json");
    return boost::json::parse(reply->body);
  }
  // The newest history entry of that printer once its job has ended.
  std::optional<history::Entry> DoneEntry(const std::string& printer) {
    std::optional<history::Entry> found;
    testsupport::WaitUntil([&] {
      for (const std::string& text : service_->History().List({.limit = 50}).entries) {
        Result<history::Entry> e = history::DecodeEntry(text);
        if (!e || e->printer != printer) continue;
        if (e->done) found = *e;
        return e->done;
      }
      return false;
    }, kWait);
    return found;
  }

  // No alert receiver unless the test names one.
  std::optional<testsupport::ScopedEnv> alertURL_{std::in_place, alerts::kURLVariable, std::nullopt};
  std::optional<testsupport::ScopedEnv> alertCA_{std::in_place, alerts::kCAFileVariable, std::nullopt};
  testsupport::TempDir dir_{"varnel-till-status-"};
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
};

TEST_F(TillStatus, StatusRequestFollowsThePrinterWithOneConnectionAtATime) {
  auto kitchen = StartPrinter();
  auto gone = StartPrinter({.mode = testsupport::FakeMode::kRefuse});
  ASSERT_TRUE(kitchen && gone);
  StartService({{"kitchen", kitchen->Address()}, {"gone", gone->Address()}});

  testing::HttpReply reply = Post("kitchen", kStatusDoc);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(reply.body, EposResponse(true, "", 2));
  EXPECT_EQ(reply.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Post("gone", kStatusDoc).body, EposResponse(false, "EX_BADPORT", 1));

  // While a job holds the printer, what is known is answered without
  // connecting (as within 3 s of learning it).
  ASSERT_TRUE(kitchen->WaitForFinished(0, kWait));
  kitchen->SetStatus(FakeStatus::kPaperEnd);
  {
    printer::StateBoard::JobGuard job(&service_->PrinterStates(), "kitchen");
    EXPECT_EQ(Post("kitchen", kStatusDoc).body, EposResponse(true, "", 2));
    EXPECT_EQ(kitchen->ConnectionCount(), 1u);
  }

  // Once it is stale, tills polling together make one connection.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !service_->PrinterStates().Fresh("kitchen", 3s); }, kWait));
  std::vector<std::string> bodies(6);
  std::vector<std::thread> tills;
  for (std::string& body : bodies) tills.emplace_back([&] { body = Post("kitchen", kStatusDoc).body; });
  for (std::thread& t : tills) t.join();
  for (const std::string& body : bodies) EXPECT_EQ(body, EposResponse(false, "EPTR_REC_EMPTY", kPaperEndStatus));
  EXPECT_EQ(kitchen->ConnectionCount(), 2u);
  ASSERT_TRUE(WaitForLog("WARN: printer state changed: printer=kitchen state=paper_out\n"));

  kitchen->SetStatus(FakeStatus::kReady);
  ASSERT_TRUE(WaitForStatusReply("kitchen", EposResponse(true, "", 2)));
  ASSERT_TRUE(WaitForLog("INFO: printer state changed: printer=kitchen state=ready\n"));
  // Polls leave no request lines; state changes are what the log keeps.
  EXPECT_EQ(LogText().find("epos request"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("unsupported"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("WARN: printer state changed: printer=gone state=unreachable\n"), std::string::npos);

  boost::json::value status = StatusAPI();
  const boost::json::array& printers = status.at("printers").as_array();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].at("name"), "gone");
  EXPECT_EQ(printers[0].at("state"), "unreachable");
  EXPECT_EQ(printers[0].at("status").to_number<int64_t>(), 1);
  EXPECT_EQ(printers[1].at("name"), "kitchen");
  EXPECT_EQ(printers[1].at("state"), "ready");
  int64_t seen = printers[1].at("seen_ms").as_int64();
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(seen, now);
  EXPECT_GT(seen, now - 60'000);
  EXPECT_EQ(status.at("http_port").to_number<int64_t>(), port_);
  EXPECT_TRUE(status.at("https_port").is_null());
  for (const boost::json::value& host : status.at("hosts").as_array()) {
    EXPECT_FALSE(std::string(host.as_string()).starts_with("127.")) << host;
  }
}

TEST_F(TillStatus, ReceiptIsRefusedAtPaperEndAndCoverOpenAndKeptAsFailed) {
  auto kitchen = StartPrinter({.status = FakeStatus::kPaperEnd});
  ASSERT_TRUE(kitchen);
  StartService({{"kitchen", kitchen->Address()}});
  const std::string receipt = receiptDocument(1);

  testing::HttpReply reply = Post("kitchen", receipt);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(reply.body, EposResponse(false, "EPTR_REC_EMPTY", kPaperEndStatus));
  ASSERT_TRUE(kitchen->WaitForFinished(0, kWait));
  EXPECT_EQ(kitchen->Connections().at(0), "");  // nothing was written
  EXPECT_NE(LogText().find("WARN: epos receipt refused: printer=kitchen err=printer reports paper end\n"),
            std::string::npos);
  std::optional<history::Entry> entry = DoneEntry("kitchen");
  ASSERT_TRUE(entry);
  history::Entry refused = *entry;
  EXPECT_EQ(history::StatusName(refused.status()), "failed");
  EXPECT_EQ(refused.error, "printer reports paper end");
  EXPECT_EQ(refused.printer, "kitchen");

  kitchen->SetStatus(FakeStatus::kCoverOpen);
  EXPECT_EQ(Post("kitchen", receipt).body, EposResponse(false, "EPTR_COVER_OPEN", 8 | 32));

  // Paper near end prints, with a warning; what the printer gets is the
  // receipt alone.
  kitchen->SetStatus(FakeStatus::kPaperNearEnd);
  reply = Post("kitchen", receipt);
  EXPECT_EQ(reply.body, kEposSuccess);
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/xml");
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen\n"));
  EXPECT_NE(LogText().find("WARN: epos printer paper near end: printer=kitchen\n"), std::string::npos);
  ASSERT_TRUE(kitchen->WaitForFinished(2, kWait));
  const std::string printed = kitchen->Connections().at(2);
  EXPECT_TRUE(printed.starts_with("\x1D\x76\x30")) << printed.substr(0, 8);
  EXPECT_TRUE(printed.ends_with("\x1D\x56\x01"));
}

TEST_F(TillStatus, PageAfterWhichThePaperEndsIsLostAndTheRestIsNotPrinted) {
  auto probe = StartPrinter();
  ASSERT_TRUE(probe);
  StartService({{"probe", probe->Address()}});
  // The bytes of the three pages on a printer with paper, to learn where
  // the second one ends.
  ASSERT_EQ(Post("probe", receiptDocument(3)).body, kEposSuccess);
  ASSERT_TRUE(probe->WaitForFinished(0, kWait));
  const std::string all = probe->AllBytes();
  const std::string cut("\x1D\x56\x01", 3);
  size_t end1 = all.find(cut) + 3;
  size_t end2 = all.find(cut, end1) + 3;
  ASSERT_LT(end2, all.size());
  service_.reset();

  auto kitchen = StartPrinter({.paperEndAfterBytes = (end1 + end2) / 2});
  ASSERT_TRUE(kitchen);
  StartService({{"kitchen", kitchen->Address()}});
  EXPECT_EQ(Post("kitchen", receiptDocument(3)).body, kEposSuccess);
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen\n"));
  ASSERT_TRUE(kitchen->WaitForFinished(0, kWait));
  EXPECT_EQ(kitchen->AllBytes(), all.substr(0, end2));
  EXPECT_NE(LogText().find("WARN: printer state changed: printer=kitchen state=paper_out\n"), std::string::npos);
  std::optional<history::Entry> found = DoneEntry("kitchen");
  ASSERT_TRUE(found);
  history::Entry entry = *found;
  EXPECT_EQ(history::StatusName(entry.status()), "partial");
  EXPECT_EQ(entry.pagesPrinted, 1);
  ASSERT_EQ(entry.pagesLost.size(), 2u);
  EXPECT_EQ(entry.pagesLost[0].page, 2);
  EXPECT_EQ(entry.pagesLost[0].error, "printer reports paper end");
  // The till's monitor hears of it too.
  EXPECT_EQ(Post("kitchen", kStatusDoc).body, EposResponse(false, "EPTR_REC_EMPTY", kPaperEndStatus));
}

TEST_F(TillStatus, PrinterThatDoesNotAnswerPrintsAsBeforeAndIsAskedRarely) {
  auto silent = StartPrinter({.answersStatus = false});
  ASSERT_TRUE(silent);
  StartService({{"silent", silent->Address()}});
  const std::string receipt = receiptDocument(1);
  ASSERT_EQ(Post("silent", receipt).body, kEposSuccess);
  ASSERT_EQ(Post("silent", receipt).body, kEposSuccess);
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=silent\n", 2));
  ASSERT_TRUE(silent->WaitForFinished(0, kWait));
  ASSERT_TRUE(silent->WaitForFinished(1, kWait));
  std::vector<std::string> jobs = silent->Connections();
  ASSERT_EQ(jobs.size(), 2u);
  // The first job carries the one question it left unanswered.
  EXPECT_EQ(jobs[0], std::string("\x10\x04\x01", 3) + jobs[1]);
  // Reached, state unknown: print success for the till's monitor.
  EXPECT_EQ(Post("silent", kStatusDoc).body, EposResponse(true, "", 2));
  EXPECT_EQ(LogText().find("printer state changed"), std::string::npos) << LogText();
}

// A printer that has answered before is asked before every receipt: one
// answer that comes too late lets that receipt print, and the next one is
// checked again.
TEST_F(TillStatus, OneLateAnswerDoesNotStopTheChecksOfLaterReceipts) {
  auto kitchen = StartPrinter();
  ASSERT_TRUE(kitchen);
  StartService({{"kitchen", kitchen->Address()}});
  const std::string receipt = receiptDocument(1);
  const std::string printed = "INFO: epos image printed asynchronously: printer=kitchen\n";
  ASSERT_EQ(Post("kitchen", receipt).body, kEposSuccess);  // A
  ASSERT_TRUE(WaitForLog(printed));
  // B: the answer comes 0.4 s late, past the 300 ms it is waited for.
  kitchen->DelayNextAnswer(400ms);
  ASSERT_EQ(Post("kitchen", receipt).body, kEposSuccess);
  ASSERT_TRUE(WaitForLog(printed, 2));
  // Then the paper runs out, and the printer says so at once.
  kitchen->SetStatus(FakeStatus::kPaperEnd);
  for (int c = 3; c <= 5; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Post("kitchen", receipt).body, EposResponse(false, "EPTR_REC_EMPTY", kPaperEndStatus));
  }
  ASSERT_TRUE(kitchen->WaitForFinished(4, kWait));
  std::vector<std::string> jobs = kitchen->Connections();
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_FALSE(jobs[1].empty());  // B printed
  for (size_t c = 2; c < jobs.size(); ++c) EXPECT_EQ(jobs[c], "") << "receipt " << c + 1;
  boost::json::value status = StatusAPI();
  const boost::json::array& printers = status.at("printers").as_array();
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].at("state"), "paper_out");
}

// The label printer speaks TSPL: it never gets the ESC/POS status query,
// which it could read as the start of a command line. Its status is
// whether it takes a connection.
TEST_F(TillStatus, LabelPrinterIsNeverSentStatusQueries) {
  auto labels = StartPrinter({.answersStatus = false});  // records every byte it gets
  auto kitchen = StartPrinter();
  ASSERT_TRUE(labels && kitchen);
  StartService({{"kitchen", kitchen->Address()}, {"xp-236b", labels->Address()}});

  EXPECT_EQ(Post("xp-236b", kStatusDoc).body, EposResponse(true, "", 2));
  ASSERT_TRUE(labels->WaitForFinished(0, kWait));
  EXPECT_EQ(Post("xp-236b", receiptDocument(1)).body, kEposSuccess);
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=xp-236b\n"));
  auto ping = testing::HttpDo(port_, "GET", "/ping", "", {});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->body, "pong");
  boost::json::value status = StatusAPI();
  EXPECT_EQ(status.at("label_printer"), "xp-236b");
  const boost::json::array& printers = status.at("printers").as_array();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[1].at("name"), "xp-236b");
  EXPECT_EQ(printers[1].at("state"), "unknown");

  ASSERT_TRUE(labels->WaitForConnections(3, kWait));
  for (size_t c = 0; c < 3; ++c) ASSERT_TRUE(labels->WaitForFinished(c, kWait)) << c;
  std::vector<std::string> conns = labels->Connections();
  EXPECT_EQ(conns[0], "");  // the status request: connect, close
  EXPECT_TRUE(conns[1].starts_with("\x1D\x76\x30")) << conns[1].substr(0, 8);  // the receipt, no question first
  EXPECT_EQ(labels->AllBytes().find("\x10\x04"), std::string::npos);

  // Unreachable: the till hears so as from any printer.
  auto refused = StartPrinter({.mode = testsupport::FakeMode::kRefuse});
  ASSERT_TRUE(refused);
  service_.reset();
  StartService({{"xp-236b", refused->Address()}});
  EXPECT_EQ(Post("xp-236b", kStatusDoc).body, EposResponse(false, "EX_BADPORT", 1));
}

TEST_F(TillStatus, AlertsReachTheReceiverWithRetriesAndNeverHoldPrinting) {
  AlertReceiver receiver;
  SetAlertTarget(receiver.URL());
  auto kitchen = StartPrinter();
  ASSERT_TRUE(kitchen);
  StartService({{"kitchen", kitchen->Address()}});
  ASSERT_EQ(Post("kitchen", kStatusDoc).body, EposResponse(true, "", 2));  // ready: no alert

  // The receiver fails the first attempt; the alert comes again.
  receiver.Answer({500});
  kitchen->SetStatus(FakeStatus::kPaperEnd);
  ASSERT_TRUE(WaitForStatusReply("kitchen", EposResponse(false, "EPTR_REC_EMPTY", kPaperEndStatus)));
  ASSERT_TRUE(receiver.WaitFor(2));
  std::vector<std::string> bodies = receiver.Bodies();
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(receiver.ContentTypes()[0], "application/json");
  boost::json::value alert = boost::json::parse(bodies[0]);
  EXPECT_EQ(alert.at("printer"), "kitchen");
  EXPECT_EQ(alert.at("event"), "state");
  EXPECT_EQ(alert.at("state"), "paper_out");
  EXPECT_NE(std::string(alert.at("message").as_string()).find("paper end"), std::string::npos);
  EXPECT_TRUE(alert.at("time").is_string());
  EXPECT_TRUE(alert.at("time_ms").is_int64());

  // A receiver that takes its time holds nothing up: the receipt that is
  // refused and the one printed once paper is back are answered meanwhile.
  receiver.Hold();
  kitchen->SetStatus(FakeStatus::kCoverOpen);
  EXPECT_EQ(Post("kitchen", receiptDocument(1)).body, EposResponse(false, "EPTR_COVER_OPEN", 8 | 32));
  ASSERT_TRUE(receiver.WaitFor(3));
  kitchen->SetStatus(FakeStatus::kReady);
  EXPECT_EQ(Post("kitchen", receiptDocument(1)).body, kEposSuccess);
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen\n"));
  EXPECT_EQ(receiver.Bodies().size(), 3u);  // going back to ready is no alert
  receiver.Release();
  alert = boost::json::parse(receiver.Bodies()[2]);
  EXPECT_EQ(alert.at("state"), "cover_open");

  // A lost page is an alert of its own.
  auto out = StartPrinter({.paperEndAfterBytes = 1});
  ASSERT_TRUE(out);
  service_.reset();
  StartService({{"kitchen", out->Address()}});
  EXPECT_EQ(Post("kitchen", receiptDocument(1)).body, kEposSuccess);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const std::string& body : receiver.Bodies()) {
      if (body.find("\"event\":\"page_lost\"") != std::string::npos) return true;
    }
    return false;
  }, kWait));
  for (const std::string& body : receiver.Bodies()) {
    if (body.find("page_lost") == std::string::npos) continue;
    alert = boost::json::parse(body);
    EXPECT_EQ(alert.at("printer"), "kitchen");
    EXPECT_EQ(alert.at("page").to_number<int64_t>(), 1);
    EXPECT_EQ(alert.at("message"), "printer kitchen lost page 1: printer reports paper end");
  }
}

TEST_F(TillStatus, AlertsOverHTTPSTrustTheGivenAuthorities) {
  auto relay = fake::FakeRelay::Start();
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  SetAlertTarget(fmt::format("https://127.0.0.1:{}/hook", (*relay)->Port()), (*relay)->CAFile());
  auto kitchen = StartPrinter({.status = FakeStatus::kPaperNearEnd});
  ASSERT_TRUE(kitchen);
  StartService({{"kitchen", kitchen->Address()}});
  ASSERT_EQ(Post("kitchen", kStatusDoc).body, EposResponse(true, "", 2 | 131072));
  ASSERT_TRUE((*relay)->WaitForRequests(1, kWait));
  fake::RelayRequest got = (*relay)->Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/hook");
  boost::json::value alert = boost::json::parse(got.body);
  EXPECT_EQ(alert.at("state"), "paper_low");
}

TEST_F(TillStatus, AlertURLThatIsNotHTTPIsLoggedNotRetried) {
  SetAlertTarget("ftp://127.0.0.1/alerts");
  auto kitchen = StartPrinter({.status = FakeStatus::kOffline});
  ASSERT_TRUE(kitchen);
  StartService({{"kitchen", kitchen->Address()}});
  ASSERT_EQ(Post("kitchen", kStatusDoc).body, EposResponse(true, "", 8));
  ASSERT_TRUE(WaitForLog("ERROR: alert send failed: printer=kitchen event=state err=VARNEL_ALERT_URL must be an "
                         "http or https URL\n"));
}

}  // namespace
}  // namespace varnel
