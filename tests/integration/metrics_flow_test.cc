// "/metrics" against the real server on loopback: after a known run of
// receipts and labels to fake printers (one printed with its Telegram copy,
// one refused at paper end, one to a printer that cannot be reached, one
// moved from such a printer to its backup, label lists printed, refused as
// invalid and failed), the scraped counters are what was done, and promtool
// accepts the exposition.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/integration.h"
#include "routes/routes.h"
#include "service/metrics.h"
#include "service/service.h"
#include "support/epos_documents.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/prom_text.h"
#include "support/service_log.h"
#include "support/start_printer.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel::integration {
namespace {

using testsupport::Series;
using testsupport::StartPrinter;

// The route pattern, not the path, labels the request counters. So the receipts to kitchen, cold
// and annex all add to one 200 series (3), gone adds to its 500 series (1), and the duration count
// for the route is their sum, 4.
constexpr std::string_view kEposRoute = "/{name}/cgi-bin/epos/service.cgi";

// Starts four fake printers, a relay and the service. The service's config maps five printer names
// onto those printers, and all state is set up again for each test.
class MetricsFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    kitchen_ = StartPrinter({});
    // Reports paper end, so a receipt sent to it is refused rather than printed.
    cold_ = StartPrinter({.status = testsupport::FakeStatus::kPaperEnd});
    // Refuses connections. Both gone and annex point at this address, so neither can reach its own
    // printer.
    gone_ = StartPrinter({.mode = FakeMode::kRefuse});
    labels_ = StartPrinter({});
    // Answers the Telegram copy asked for by kitchen's telegram_chat_id. The first test waits for
    // that answer before it checks the counters.
    auto relay = fake::FakeRelay::StartNamedInEnvironment();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    // Port 0 lets the system choose the port. StartInDir returns the one actually bound, which
    // port_ keeps for every request.
    service_ = std::make_unique<Service>(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
    // annex names kitchen as its backup, so its receipt is printed there. xp-236b points at
    // labels_, which the first test destroys to make a label print fail.
    auto port = testsupport::StartInDir(
        *service_, dir_,
        fmt::format(R"({{"kitchen":{{"address":"{}","telegram_chat_id":"900"}},"cold":{{"address":"{}"}},)"
                    R"("gone":{{"address":"{}"}},"annex":{{"address":"{}","backup":"kitchen"}},)"
                    R"("xp-236b":{{"address":"{}"}}}})",
                    kitchen_->Address(), cold_->Address(), gone_->Address(), gone_->Address(), labels_->Address()));
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  // Stops the service while the fake printers and the relay it talks to still exist.
  void TearDown() override { service_.reset(); }

  // A transport failure records a non-fatal failure and returns an empty reply. The test goes on
  // and shows every mismatch instead of stopping at the first.
  testing::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    auto reply = testing::HttpDo(port_, method, target, body);
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : testing::HttpReply{};
  }
  testing::HttpReply Receipt(const std::string& printer, int pages) {
    return Do("POST", "/" + printer + "/cgi-bin/epos/service.cgi", testsupport::PagedReceiptDocument(pages));
  }
  // One scrape, its text kept in lastText_.
  testsupport::Samples Scrape() {
    // Each scrape checks the status and content type, so every poll in WaitUntil checks them too.
    testing::HttpReply reply = Do("GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header.Get("Content-Type"), metrics::kContentType);
    lastText_ = reply.body;
    Result<testsupport::Samples> samples = testsupport::ParseExposition(reply.body);
    EXPECT_TRUE(samples.has_value()) << samples.error().message();
    // An unparseable scrape yields empty samples. Each later contains check then fails and prints
    // lastText_.
    return samples.value_or(testsupport::Samples{});
  }
  std::string LogText() { return testsupport::LogText(*service_); }

  // Declared first so it is destroyed last, after the service and printers that may still use its
  // files.
  testsupport::TempDir dir_{"varnel-metrics-flow-"};
  std::unique_ptr<FakePrinter> kitchen_, cold_, gone_, labels_;
  std::unique_ptr<fake::FakeRelay> relay_;
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
  std::string lastText_;
};

TEST_F(MetricsFlow, CountersMatchWhatWasDoneAndPromtoolAcceptsThem) {
  // Two pages on kitchen. Together with annex's one page printed there, kitchen's page counter
  // reaches 3.
  EXPECT_EQ(Receipt("kitchen", 2).status, 200);
  // The print is asynchronous. Waiting for its log line keeps the printed counters settled before
  // the next receipts go out.
  ASSERT_TRUE(testsupport::WaitForLog(*service_, "INFO: epos image printed asynchronously: printer=kitchen", 1, kWait))
      << LogText();
  testing::HttpReply refused = Receipt("cold", 1);
  EXPECT_NE(refused.body.find("EPTR_REC_EMPTY"), std::string::npos) << refused.body;
  // The connection is refused, so the receipt is counted as unreached and the request answers 500.
  EXPECT_EQ(Receipt("gone", 1).status, 500);
  // annex's page counts on kitchen. annex itself gets a moved and a printed receipt but 0 pages.
  EXPECT_EQ(Receipt("annex", 1).status, 200);  // printed on kitchen, its backup
  ASSERT_TRUE(testsupport::WaitForLog(*service_, "INFO: epos image printed asynchronously: printer=annex", 1, kWait))
      << LogText();
  EXPECT_EQ(Do("POST", "/tspl/label01", R"([{"name":"Milk","price":2.5}])").status, 200);
  // Not a list, so it is answered 400 and counted invalid without ever becoming a job.
  EXPECT_EQ(Do("POST", "/tspl/label01", R"({"not":"a list"})").status, 400);
  labels_.reset();  // the label printer goes away
  // The address of the destroyed printer now refuses connections, so this list fails with 500.
  EXPECT_EQ(Do("POST", "/tspl/label01", R"([{"name":"Tea","price":1}])").status, 500);
  // A path no route matches is counted under the route label "unmatched".
  EXPECT_EQ(Do("GET", "/no/such/page").status, 404);

  // The Telegram copy is counted once the relay has answered it.
  testsupport::Samples s;
  const std::string copySent = Series("varnel_telegram_copies_total", {{"source", "printer"}, {"outcome", "sent"}});
  // Polls until the copy is counted. The scrape that passes stays in s and is checked against the
  // whole table below.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        s = Scrape();
        return s[copySent] == 1;
      },
      kWait))
      << lastText_;

  struct Want {
    std::string series;
    double value;
  };
  auto receipts = [](const char* printer, const char* outcome) {
    return Series("varnel_receipts_total", {{"printer", printer}, {"outcome", outcome}});
  };
  auto requests = [](std::string_view route, const char* code) {
    return Series("varnel_http_requests_total", {{"route", std::string(route)}, {"code", code}});
  };
  auto state = [](const char* printer, const char* state) {
    return Series("varnel_printer_state", {{"printer", printer}, {"state", state}});
  };
  const Want kWant[] = {
      {receipts("kitchen", "accepted"), 1},
      {receipts("kitchen", "printed"), 1},
      {receipts("kitchen", "failed"), 0},
      {receipts("cold", "refused"), 1},
      {receipts("cold", "accepted"), 0},
      {receipts("gone", "unreached"), 1},
      {receipts("gone", "accepted"), 0},
      // Counted on the printer it was meant for; its page on the one that printed it.
      {receipts("annex", "moved"), 1},
      {receipts("annex", "accepted"), 0},
      {receipts("annex", "unreached"), 0},
      {receipts("annex", "printed"), 1},
      {receipts("kitchen", "moved"), 0},
      {Series("varnel_pages_printed_total", {{"printer", "kitchen"}}), 3},
      {Series("varnel_pages_printed_total", {{"printer", "annex"}}), 0},
      {Series("varnel_receipt_print_duration_seconds_count", {{"printer", "kitchen"}}), 1},
      {Series("varnel_receipt_print_duration_seconds_bucket", {{"printer", "kitchen"}, {"le", "+Inf"}}), 1},
      {Series("varnel_label_lists_total", {{"route", "tspl01"}, {"outcome", "printed"}}), 1},
      {Series("varnel_label_lists_total", {{"route", "tspl01"}, {"outcome", "invalid"}}), 1},
      {Series("varnel_label_lists_total", {{"route", "tspl01"}, {"outcome", "failed"}}), 1},
      {Series("varnel_jobs_pending"), 0},
      {requests(kEposRoute, "200"), 3},
      {requests(kEposRoute, "500"), 1},
      {requests("/tspl/label01", "200"), 1},
      {requests("/tspl/label01", "400"), 1},
      {requests("/tspl/label01", "500"), 1},
      {requests("unmatched", "404"), 1},
      {Series("varnel_http_request_duration_seconds_count", {{"route", std::string(kEposRoute)}}), 4},
      {state("kitchen", "ready"), 1},
      {state("cold", "paper_out"), 1},
      {state("cold", "ready"), 0},
      {state("gone", "unreachable"), 1},
      // The printed, refused, unreached and moved receipts and the two label
      // lists printed or failed; the invalid list was never a job.
      {Series("varnel_history_entries"), 6},
  };
  // A missing series stops the test and prints the full scrape. Checking only the value would hide
  // that the series was never exposed.
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.series);
    ASSERT_TRUE(s.contains(w.series)) << lastText_;
    EXPECT_EQ(s[w.series], w.value);
  }
  // These values depend on time and content, so only their sign is checked.
  EXPECT_GT(s[Series("varnel_history_bytes")], 0);
  EXPECT_GT(s[Series("varnel_printer_state_seen_timestamp_seconds", {{"printer", "cold"}})], 0);
  EXPECT_GT(s[Series("process_start_time_seconds")], 0);
  // The raw path of a printer never becomes a label.
  EXPECT_EQ(lastText_.find("/kitchen/"), std::string::npos);

  const std::string saved = dir_.File("scrape.txt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(saved) << lastText_;
  const std::string out = dir_.File("promtool.txt");
  // promtool reads the scrape from standard input and writes its verdict to a file. The return
  // value is 0 only when the shell found promtool and it accepted the text.
  int rc = std::system(fmt::format("promtool check metrics < '{}' > '{}' 2>&1", saved, out).c_str());
  std::stringstream said;
  said << std::ifstream(out).rdbuf();
  EXPECT_EQ(rc, 0) << said.str() << "\n" << lastText_;
}

TEST_F(MetricsFlow, AnswersReadsAndThePreflightOnly) {
  struct Case {
    const char* method;
    int status;
    bool body;
  };
  // Reads and the preflight answer 200; HEAD and OPTIONS do so without a body. Other methods
  // answer 405.
  constexpr Case kCases[] = {{"GET", 200, true}, {"HEAD", 200, false}, {"OPTIONS", 200, false},
                             {"POST", 405, true}, {"DELETE", 405, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    testing::HttpReply reply = Do(c.method, "/metrics");
    EXPECT_EQ(reply.status, c.status);
    // The CORS header is sent on every answer, the 405s included.
    EXPECT_EQ(reply.header.Get("Access-Control-Allow-Origin"), "*");
    if (c.status == 405) {
      EXPECT_EQ(reply.body, "Method not allowed\n");
    } else if (c.body) {
      // A fresh service already declares its receipt counter, with no receipts sent.
      EXPECT_NE(reply.body.find("# TYPE varnel_receipts_total counter\n"), std::string::npos);
    } else {
      EXPECT_EQ(reply.body, "");
    }
  }
}

}  // namespace
}  // namespace varnel::integration
