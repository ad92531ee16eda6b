// A receipt that its printer cannot take goes to the printer's backup,
// against the real server on loopback with fake printers: a printer that
// cannot be reached, reports paper end or an open cover, or goes away
// after the till was told it prints; a reprint; a backup that cannot take
// it either; and the jobs that never move (drawer pulses, test prints,
// labels). The banner above the first page, the till's reply, the run log,
// the history entry, the alert and the one Telegram copy are checked.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "printer/escpos.h"
#include "routes/routes.h"
#include "service/alerts.h"
#include "service/service.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/prom_text.h"
#include "support/scoped_env.h"
#include "support/service_log.h"
#include "support/short_timings.h"
#include "support/start_printer.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMode;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using testsupport::FakeStatus;
using testsupport::kEposSuccess;
using testsupport::StartPrinter;

constexpr auto kWait = 20s;

// A receipt of `pages` pages of `rows` ink rows between cut bars, each
// page's rows different, so that a page missing or out of order shows.
std::string receiptDocument(int pages, int rows) {
  constexpr int kRowBytes = 72;
  std::string raster;
  for (int page = 0; page < pages; ++page) {
    if (page > 0) {
      raster += std::string(3 * kRowBytes, '\0') + std::string(3 * kRowBytes, '\xFF') + std::string(3 * kRowBytes, '\0');
    }
    for (int y = 0; y < rows; ++y) {
      std::string row(kRowBytes, '\0');
      for (int x = 12 + (y * 5 + page) % 7; x < 50; x += 3) row[x] = static_cast<char>(0x5A ^ (y * 31 + x + page));
      raster += row;
    }
  }
  return testsupport::ImageDocument(576, static_cast<int>(raster.size() / kRowBytes), raster);
}

std::string bannerFor(std::string_view name) {
  std::vector<uint8_t> b = printer::GetMovedBannerCmds(name);
  return std::string(b.begin(), b.end());
}

std::string str(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

class BackupPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto telegram = fake::FakeRelay::StartNamedInEnvironment();
    auto alerts = fake::FakeRelay::Start();
    ASSERT_TRUE(telegram.has_value() && alerts.has_value());
    telegram_ = std::move(*telegram);
    alerts_ = std::move(*alerts);
    alertURL_.emplace(alerts::kURLVariable, fmt::format("https://127.0.0.1:{}/hook", alerts_->Port()));
    alertCA_.emplace(alerts::kCAFileVariable, alerts_->CAFile());
  }
  void TearDown() override { service_.reset(); }

  // Starts the service with the kitchen printer (chats 777, backup bar)
  // and the bar printer (chats 888), at those addresses, and a label
  // printer whose backup is bar; printers of short time limits.
  // Each start has a folder of its own, so an earlier case's history is not
  // listed; the copies and alerts so far are counted.
  void StartService(const std::string& kitchen, const std::string& bar, const std::string& label = "127.0.0.1:1") {
    dir_.emplace("varnel-backup-");
    copiesBefore_ = telegram_->RequestCount();
    alertsBefore_ = Alerts("receipt_moved").size();
    service_ = std::make_unique<Service>(ServiceOptions{.listenHost = "127.0.0.1",
                                                        .listenPort = 0,
                                                        .routes = routes::NewRouter,
                                                        .printerTimings = testsupport::ShortTimings()});
    auto port = testsupport::StartInDir(
        *service_, *dir_,
        fmt::format(R"({{"kitchen":{{"address":"{}","telegram_chat_id":"777","backup":"bar"}},)"
                    R"("bar":{{"address":"{}","telegram_chat_id":"888","header":"Bar"}},)"
                    R"("xp-236b":{{"address":"{}","backup":"bar"}}}})",
                    kitchen, bar, label));
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  testing::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    auto reply = testing::HttpDo(port_, method, target, body);
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : testing::HttpReply{};
  }
  testing::HttpReply PostEpos(const std::string& name, const std::string& body) {
    return Do("POST", "/" + name + "/cgi-bin/epos/service.cgi", body);
  }

  // The history's entries, newest first.
  std::vector<boost::json::object> Entries() {
    auto reply = testing::HttpDo(port_, "GET", "/api/history?limit=50");
    std::vector<boost::json::object> out;
    if (!reply || reply->status != 200) return out;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply->body, ec);
    if (ec) return out;
    for (const boost::json::value& e : v.at("entries").as_array()) out.push_back(e.as_object());
    return out;
  }
  // The newest entry once it has ended in `status`; empty when it does not.
  boost::json::object WaitForNewest(std::string_view status) {
    boost::json::object newest;
    testsupport::WaitUntil([&] {
      std::vector<boost::json::object> entries = Entries();
      if (entries.empty() || str(entries[0], "status") != status) return false;
      newest = entries[0];
      return true;
    }, kWait);
    return newest;
  }

  // The alerts of `event` received so far.
  std::vector<boost::json::object> Alerts(std::string_view event) {
    std::vector<boost::json::object> out;
    for (const fake::RelayRequest& r : alerts_->Requests()) {
      boost::system::error_code ec;
      boost::json::value a = boost::json::parse(r.body, ec);
      if (!ec && a.is_object() && str(a.as_object(), "event") == event) out.push_back(a.as_object());
    }
    return out;
  }

  std::string LogText() { return testsupport::LogText(*service_); }
  bool WaitForLog(const std::string& line) { return testsupport::WaitForLog(*service_, line, 1, kWait); }

  // Checks a receipt moved to bar for `reason` and printed there whole:
  // its connection `index` on bar holds the banner naming the kitchen and
  // then what `want` (a print of the same receipt on bar) holds; the
  // entry, the log line of `route`, the alert and the one Telegram copy,
  // to the kitchen's chats, say so. `copies`: those of this start before.
  void ExpectMoved(FakePrinter& bar, size_t index, const std::string& want, std::string_view route,
                   std::string_view reason, size_t copies) {
    ASSERT_TRUE(bar.WaitForFinished(index, kWait));
    const std::string got = bar.Connections().at(index);
    EXPECT_EQ(got.size(), bannerFor("kitchen").size() + want.size());
    EXPECT_TRUE(got == bannerFor("kitchen") + want);
    boost::json::object e = WaitForNewest("printed");
    EXPECT_EQ(str(e, "printer"), "kitchen");
    EXPECT_EQ(str(e, "moved_to"), "bar");
    EXPECT_EQ(str(e, "move_reason"), reason);
    EXPECT_EQ(str(e, "telegram"), "sent");
    ASSERT_TRUE(e.contains("pages_lost"));
    EXPECT_TRUE(e.at("pages_lost").as_array().empty());
    EXPECT_TRUE(WaitForLog(fmt::format("WARN: {} receipt moved to backup: printer=kitchen backup=bar reason={}\n",
                                       route, reason)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Alerts("receipt_moved").size() > alertsBefore_; }, kWait));
    EXPECT_EQ(Alerts("receipt_moved").size(), alertsBefore_ + 1);
    const boost::json::object alert = Alerts("receipt_moved").back();
    EXPECT_EQ(str(alert, "printer"), "kitchen");
    EXPECT_EQ(str(alert, "backup"), "bar");
    EXPECT_EQ(str(alert, "reason"), reason);
    EXPECT_EQ(str(alert, "job"), str(e, "id"));
    // The copy has ended with the job: it went once, to the kitchen's chats.
    const std::vector<fake::RelayRequest> sent = telegram_->Requests();
    ASSERT_EQ(sent.size(), copiesBefore_ + copies + 1);
    EXPECT_EQ(sent.back().Field("chat_id"), "777");
  }

  std::optional<testsupport::TempDir> dir_;
  size_t copiesBefore_ = 0, alertsBefore_ = 0;
  std::unique_ptr<fake::FakeRelay> telegram_, alerts_;
  std::optional<testsupport::ScopedEnv> alertURL_, alertCA_;
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
};

// A receipt for a printer that cannot take it when the till sends it: the
// till hears that it prints, and the backup prints it with the banner.
TEST_F(BackupPrinter, ReceiptTheKitchenCannotTakeIsPrintedOnTheBackup) {
  struct Case {
    const char* name;
    FakePrinterOptions kitchen;
    const char* reason;
  };
  const Case kCases[] = {
      {"unreachable", {.mode = FakeMode::kRefuse}, "unreachable"},
      {"paper end", {.status = FakeStatus::kPaperEnd}, "paper_out"},
      {"cover open", {.status = FakeStatus::kCoverOpen}, "cover_open"},
  };
  const std::string doc = receiptDocument(2, 80);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto kitchen = StartPrinter(c.kitchen);
    auto bar = StartPrinter();
    ASSERT_TRUE(kitchen && bar);
    StartService(kitchen->Address(), bar->Address());
    // The same receipt printed on bar itself: what the move must print.
    ASSERT_EQ(PostEpos("bar", doc).body, kEposSuccess);
    ASSERT_TRUE(bar->WaitForFinished(0, kWait));
    ASSERT_FALSE(WaitForNewest("printed").empty());
    ASSERT_TRUE(telegram_->WaitForRequests(copiesBefore_ + 1, kWait));

    testing::HttpReply reply = PostEpos("kitchen", doc);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kEposSuccess);
    ExpectMoved(*bar, 1, bar->Connections().at(0), "epos", c.reason, 1);
    EXPECT_EQ(kitchen->TotalBytes(), 0u);  // status questions are not recorded
    EXPECT_NE(LogText().find("INFO: epos image accepted: printer=kitchen\n"), std::string::npos);
    service_.reset();
  }
}

// The till was told the kitchen prints, and the kitchen goes away in the
// middle of the receipt and stays away past its redial window: the whole
// receipt is printed on the backup from its first page, and the copy the
// kitchen's job sent is not sent again.
TEST_F(BackupPrinter, KitchenGoneMidReceiptHandsTheWholeReceiptToTheBackup) {
  // Pages larger than the socket buffers of a printer that reads nothing.
  const std::string doc = receiptDocument(3, 1500);
  auto kitchen = StartPrinter({.mode = FakeMode::kStall, .receiveBuffer = 4096});
  auto bar = StartPrinter();
  ASSERT_TRUE(kitchen && bar);
  StartService(kitchen->Address(), bar->Address());
  ASSERT_EQ(PostEpos("bar", doc).body, kEposSuccess);
  ASSERT_TRUE(bar->WaitForFinished(0, kWait));
  ASSERT_FALSE(WaitForNewest("printed").empty());
  ASSERT_TRUE(telegram_->WaitForRequests(1, kWait));

  EXPECT_EQ(PostEpos("kitchen", doc).body, kEposSuccess);
  ASSERT_TRUE(telegram_->WaitForRequests(2, kWait));  // the kitchen's job has begun
  kitchen.reset();  // switched off: the connection is reset, and nobody answers again
  ExpectMoved(*bar, 1, bar->Connections().at(0), "epos", "away", 1);
  EXPECT_NE(LogText().find("INFO: epos image printed asynchronously: printer=kitchen\n"), std::string::npos);

  // Accepted, then moved, then printed: on the kitchen, for which it was
  // meant; its pages on bar, which printed them.
  testing::HttpReply scrape = Do("GET", "/metrics");
  Result<testsupport::Samples> samples = testsupport::ParseExposition(scrape.body);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  auto receipts = [](const char* printer, const char* outcome) {
    return testsupport::Series("varnel_receipts_total", {{"printer", printer}, {"outcome", outcome}});
  };
  for (const auto& [series, want] : std::vector<std::pair<std::string, double>>{
           {receipts("kitchen", "accepted"), 1},
           {receipts("kitchen", "moved"), 1},
           {receipts("kitchen", "printed"), 1},
           {receipts("kitchen", "failed"), 0},
           {testsupport::Series("varnel_pages_printed_total", {{"printer", "bar"}}), 6},
       }) {
    SCOPED_TRACE(series);
    EXPECT_EQ((*samples)[series], want);
  }
}

// A reprint of a receipt to a printer that cannot be reached goes to that
// printer's backup as the till's receipt does.
TEST_F(BackupPrinter, ReprintToAnUnreachablePrinterIsPrintedOnItsBackup) {
  auto kitchen = StartPrinter({.mode = FakeMode::kRefuse});
  auto bar = StartPrinter();
  ASSERT_TRUE(kitchen && bar);
  StartService(kitchen->Address(), bar->Address());
  ASSERT_EQ(PostEpos("bar", receiptDocument(2, 80)).body, kEposSuccess);
  ASSERT_TRUE(bar->WaitForFinished(0, kWait));
  const std::string id = str(WaitForNewest("printed"), "id");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(telegram_->WaitForRequests(1, kWait));

  testing::HttpReply reply = Do("POST", "/api/history/" + id + "/reprint", R"({"printer":"kitchen"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("status":"pending")"), std::string::npos) << reply.body;
  ExpectMoved(*bar, 1, bar->Connections().at(0), "reprint", "unreachable", 1);
  EXPECT_EQ(str(Entries().at(0), "reprint_of"), id);
}

// When the backup cannot take the receipt either, the till gets what it
// gets without a backup, and the job is kept for a reprint.
TEST_F(BackupPrinter, BackupThatCannotTakeItEitherLeavesTodaysReplies) {
  struct Case {
    const char* name;
    FakePrinterOptions kitchen;
    FakePrinterOptions bar;
    int wantStatus;
    std::string wantBody;
    const char* wantStatusText;  // the entry's status
    const char* reason;
  };
  const std::string refused = testsupport::EposResponse(false, "EPTR_REC_EMPTY", 8 | 131072 | 524288);
  const Case kCases[] = {
      {"both unreachable", {.mode = FakeMode::kRefuse}, {.mode = FakeMode::kRefuse}, 500,
       "Failed to reach printer\n", "unreached", "unreachable"},
      {"unreachable, backup out of paper", {.mode = FakeMode::kRefuse}, {.status = FakeStatus::kPaperEnd}, 500,
       "Failed to reach printer\n", "unreached", "unreachable"},
      {"out of paper, backup unreachable", {.status = FakeStatus::kPaperEnd}, {.mode = FakeMode::kRefuse}, 200,
       refused, "failed", "paper_out"},
      {"both out of paper", {.status = FakeStatus::kPaperEnd}, {.status = FakeStatus::kPaperEnd}, 200, refused,
       "failed", "paper_out"},
  };
  const std::string doc = receiptDocument(2, 80);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto kitchen = StartPrinter(c.kitchen);
    auto bar = StartPrinter(c.bar);
    ASSERT_TRUE(kitchen && bar);
    StartService(kitchen->Address(), bar->Address());
    testing::HttpReply reply = PostEpos("kitchen", doc);
    EXPECT_EQ(reply.status, c.wantStatus);
    EXPECT_EQ(reply.body, c.wantBody);
    std::vector<boost::json::object> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(str(entries[0], "status"), c.wantStatusText);
    EXPECT_EQ(str(entries[0], "moved_to"), "");
    EXPECT_EQ(kitchen->TotalBytes() + bar->TotalBytes(), 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find(fmt::format("WARN: epos backup cannot take receipt: printer=kitchen backup=bar reason={} err=",
                                   c.reason)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("moved to backup"), std::string::npos) << log;
    service_.reset();
  }
  EXPECT_EQ(telegram_->RequestCount(), 0u);
  EXPECT_TRUE(Alerts("receipt_moved").empty());
}

// Drawer pulses, test prints and labels stay with their printer, whose
// backup is up and takes nothing.
TEST_F(BackupPrinter, PulsesTestPrintsAndLabelsNeverMove) {
  auto kitchen = StartPrinter({.mode = FakeMode::kRefuse});
  auto label = StartPrinter({.mode = FakeMode::kRefuse});
  auto bar = StartPrinter();
  ASSERT_TRUE(kitchen && label && bar);
  StartService(kitchen->Address(), bar->Address(), label->Address());
  struct Case {
    const char* name;
    std::function<testing::HttpReply()> send;
    const char* wantBody;
  };
  const Case kCases[] = {
      {"drawer pulse", [&] { return PostEpos("kitchen", testsupport::Soap(R"(<pulse drawer="drawer_1" time="pulse_100"/>)")); },
       "Failed to open cash drawer\n"},
      {"test print", [&] { return PostEpos("kitchen", testsupport::Soap("<text>Test print</text><cut/>")); },
       "Failed to print test page\n"},
      {"test print of the page", [&] { return Do("POST", "/api/config/test/kitchen"); },
       "Failed to print test page\n"},
      {"labels", [&] { return Do("POST", "/tspl/label01", R"([{"name":"Tea","price":1.5}])"); }, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::HttpReply reply = c.send();
    EXPECT_EQ(reply.status, 500);
    if (c.wantBody != nullptr) {
      EXPECT_EQ(reply.body, c.wantBody);
    }
  }
  EXPECT_EQ(bar->ConnectionCount(), 0u);
  const std::string log = LogText();
  EXPECT_EQ(log.find("moved to backup"), std::string::npos) << log;
  EXPECT_EQ(log.find("backup cannot take"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnel
