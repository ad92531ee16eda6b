// The print history against the real server on loopback: which jobs are
// recorded and with what outcome, reprints through the API to fake
// printers, the API's answers, and recording that is off or cannot write.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raster/raster_image.h"
#include "routes/routes.h"
#include "service/service.h"
#include "integration/integration.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/service_log.h"
#include "support/start_printer.h"
#include "support/temp_dir.h"

namespace varnel::integration {
namespace {

using testsupport::FakePrinterOptions;
using testsupport::StartPrinter;
using testsupport::ImageDocument;
using testsupport::Soap;

// A 576-dot receipt of two parts split by a cut bar: 60 rows of text-like
// ink, the bar (three black rows between three white ones), 60 more rows.
// Each `seed` gives other ink.
std::string twoPartReceipt(unsigned seed = 11) {
  std::string raster;
  std::mt19937 rng(seed);
  auto ink = [&](int rows) {
    for (int y = 0; y < rows; ++y) {
      std::string row(72, '\0');
      for (int b = 10; b < 60; ++b) row[b] = static_cast<char>(rng() & 0x7E);
      raster += row;
    }
  };
  ink(60);
  raster += std::string(3 * 72, '\0') + std::string(3 * 72, '\xFF') + std::string(3 * 72, '\0');
  ink(60);
  return raster;
}
constexpr int kReceiptRows = 129;

// The bytes with the text of every date line ("\n" ESC a 1, 19 characters,
// "\n") blanked, and the number of date lines found.
std::pair<std::string, int> withoutDates(std::string bytes) {
  static const std::regex kDateLine("\n\x1B\x61\x01\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n");
  int n = 0;
  std::string out;
  auto begin = std::sregex_iterator(bytes.begin(), bytes.end(), kDateLine);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it, ++n) {
    out += bytes.substr(last, static_cast<size_t>(it->position()) - last) + "\n\x1B\x61\x01<date>\n";
    last = it->position() + it->length();
  }
  out += bytes.substr(last);
  return {out, n};
}

boost::json::object parseObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return !ec && v.is_object() ? v.get_object() : boost::json::object();
}

std::string str(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Width and height from a PNG's IHDR chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(png[at]) << 24 | static_cast<uint8_t>(png[at + 1]) << 16 |
                                 static_cast<uint8_t>(png[at + 2]) << 8 | static_cast<uint8_t>(png[at + 3]));
  };
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

class HistoryFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    kitchen_ = StartPrinter({});
    bar_ = StartPrinter({});
    labels_ = StartPrinter({});
    refused_ = StartPrinter({.mode = FakeMode::kRefuse});
    // Takes a little of every connection, then resets it with the rest of
    // the page unread: every attempt fails.
    flaky_ = StartPrinter({.dropAfterBytes = 1, .holdBeforeReset = 100ms, .receiveBuffer = 1024});
    auto relay = fake::FakeRelay::StartNamedInEnvironment();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
  }

  void TearDown() override { service_.reset(); }

  // kitchen and bar print alike (heading, date line); flaky sends Telegram
  // copies; the label printer is `labelAddress` (the fake one by default).
  void StartService(std::string labelAddress = "") {
    if (labelAddress.empty()) labelAddress = labels_->Address();
    std::string config = fmt::format(
        R"({{"kitchen":{{"address":"{}","header":"后厨","print_datetime":true}},)"
        R"("bar":{{"address":"{}","header":"后厨","print_datetime":true}},)"
        R"("refused":{{"address":"{}"}},"flaky":{{"address":"{}","telegram_chat_id":"900"}},)"
        R"("xp-236b":{{"address":"{}"}}}})",
        kitchen_->Address(), bar_->Address(), refused_->Address(), flaky_->Address(), labelAddress);
    service_ = std::make_unique<Service>(
        ServiceOptions{.listenHost = "127.0.0.1", .listenPort = 0, .routes = routes::NewRouter,
                       .waitingImageBudget = waitingImageBudget_});
    auto port = testsupport::StartInDir(*service_, dir_, config);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  testing::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto reply = testing::HttpDo(port_, method, target, body, headers);
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : testing::HttpReply{};
  }
  testing::HttpReply PostReceipt(const std::string& printer, const std::string& doc) {
    return Do("POST", "/" + printer + "/cgi-bin/epos/service.cgi?devid=local_printer", doc,
              {{"Content-Type", "text/plain;charset=UTF-8"}});
  }

  // POSTs a reprint and gives the new entry's id (empty on a refusal).
  std::string Reprint(const std::string& id, const std::string& body) {
    testing::HttpReply reply = Do("POST", "/api/history/" + id + "/reprint", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
    return reply.status == 200 ? str(parseObject(reply.body), "id") : "";
  }
  std::optional<history::Entry> WaitDoneID(const std::string& id) {
    return WaitForEntry([&](const history::Entry& e) { return e.id == id && e.done; });
  }

  std::vector<history::Entry> Entries() {
    std::vector<history::Entry> out;
    for (const std::string& text : service_->History().List({.limit = 200}).entries) {
      if (auto e = history::DecodeEntry(text)) out.push_back(std::move(*e));
    }
    return out;
  }

  // Waits until some entry satisfies `pred` and gives it.
  std::optional<history::Entry> WaitForEntry(const std::function<bool(const history::Entry&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const history::Entry& e : Entries()) {
        if (pred(e)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::optional<history::Entry> WaitDone(std::string_view route, std::string_view kind, std::string_view printer) {
    return WaitForEntry([&](const history::Entry& e) {
      return e.done && e.route == route && e.kind == kind && e.printer == printer;
    });
  }

  std::string LogText() { return testsupport::LogText(*service_); }
  size_t LogCount(const std::string& line) { return testsupport::CountOf(LogText(), line); }
  bool WaitForLog(const std::string& line, size_t n = 1) { return testsupport::WaitForLog(*service_, line, n, kWait); }

  // Receipts for a printer that reads nothing until resumed: `n` of them
  // are posted to it at once, each of other ink, and once it reads,
  // every page arrives whole, in order and as the same receipt prints on
  // the bar printer. Gives the waiting images as they were just before it
  // read.
  ImageBudget::Usage burstToStalledKitchen(int n) {
    kitchen_ = StartPrinter({.mode = FakeMode::kStall, .receiveBuffer = 4096});
    StartService();
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i) {
      docs.push_back(ImageDocument(576, kReceiptRows, twoPartReceipt(100 + static_cast<unsigned>(i))));
      EXPECT_EQ(PostReceipt("bar", docs.back()).status, 200);
      EXPECT_TRUE(bar_->WaitForFinished(static_cast<size_t>(i), kWait));
    }
    for (const std::string& doc : docs) EXPECT_EQ(PostReceipt("kitchen", doc).status, 200);
    const ImageBudget::Usage waiting = service_->WaitingImages().Now();
    kitchen_->Resume();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(kitchen_->WaitForFinished(static_cast<size_t>(i), kWait)) << LogText();
    std::vector<std::string> printed = kitchen_->Connections();
    std::vector<std::string> want = bar_->Connections();
    EXPECT_EQ(printed.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < std::min(printed.size(), want.size()); ++i) {
      auto [got, dates] = withoutDates(printed[i]);
      EXPECT_EQ(dates, 2) << "receipt " << i;
      EXPECT_TRUE(got == withoutDates(want[i]).first) << "receipt " << i;
    }
    EXPECT_EQ(service_->WaitingImages().Now().held, 0);
    return waiting;
  }

  // VARNEL_HISTORY, set by a test that turns recording off.
  std::optional<testsupport::ScopedEnv> history_;
  std::optional<int64_t> waitingImageBudget_;
  testsupport::TempDir dir_{"varnel-history-flow-"};
  std::unique_ptr<FakePrinter> kitchen_, bar_, labels_, refused_, flaky_;
  std::unique_ptr<fake::FakeRelay> relay_;
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
};

TEST_F(HistoryFlow, EveryAcceptedJobIsRecordedWithItsOutcome) {
  StartService();
  const std::string raster = twoPartReceipt();
  ASSERT_EQ(PostReceipt("kitchen", ImageDocument(576, kReceiptRows, raster)).status, 200);
  auto receipt = WaitDone("epos", "receipt", "kitchen");
  ASSERT_TRUE(receipt) << LogText();
  EXPECT_EQ(receipt->status(), history::Status::kPrinted);
  EXPECT_EQ(receipt->pages, 2);
  EXPECT_EQ(receipt->pagesPrinted, 2);
  EXPECT_TRUE(receipt->remote.starts_with("127.0.0.1:")) << receipt->remote;
  EXPECT_EQ(receipt->width, 576);
  EXPECT_EQ(receipt->height, kReceiptRows);
  auto img = service_->History().Image(receipt->id);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(std::string((*img)->Content.begin(), (*img)->Content.end()), raster);  // as received, not as fitted

  // Every page lost: taken by a printer that resets each connection. The
  // Telegram copy goes out all the same.
  ASSERT_EQ(PostReceipt("flaky", ImageDocument(576, kReceiptRows, raster)).status, 200);
  auto lost = WaitForEntry([](const history::Entry& e) {
    return e.printer == "flaky" && e.done && e.telegram != history::kCopyPending;
  });
  ASSERT_TRUE(lost) << LogText();
  EXPECT_EQ(lost->status(), history::Status::kFailed);
  EXPECT_EQ(lost->pagesPrinted, 0);
  ASSERT_EQ(lost->pagesLost.size(), 2u);
  EXPECT_EQ(lost->pagesLost[0].page, 1);
  EXPECT_FALSE(lost->pagesLost[0].error.empty());
  EXPECT_EQ(lost->chats, "900");
  EXPECT_EQ(lost->telegram, history::kCopySent);

  ASSERT_EQ(PostReceipt("kitchen", Soap("<text>Test print</text>")).status, 200);
  auto testPage = WaitDone("epos", "test_page", "kitchen");
  ASSERT_TRUE(testPage);
  EXPECT_EQ(testPage->status(), history::Status::kPrinted);
  EXPECT_TRUE(service_->History().Image(testPage->id).has_value());

  ASSERT_EQ(Do("POST", "/telegram/123/cgi-bin/epos/service.cgi", ImageDocument(576, kReceiptRows, raster)).status,
            200);
  auto sent = WaitDone("telegram", "receipt", "");
  ASSERT_TRUE(sent) << LogText();
  EXPECT_EQ(sent->chats, "123");
  EXPECT_EQ(sent->status(), history::Status::kPrinted);

  const std::string labels = R"([{"tracking_number":"A-017","table_number":12,"product_name":"Iced latte"}])";
  ASSERT_EQ(Do("POST", "/tspl/label02", labels).status, 200);
  auto labelList = WaitDone("tspl02", "label02", "xp-236b");
  ASSERT_TRUE(labelList);
  EXPECT_EQ(labelList->labels, labels);
  EXPECT_EQ(labelList->status(), history::Status::kPrinted);

  // Not recorded: a drawer pulse, an unknown command, and a Telegram test page.
  EXPECT_EQ(PostReceipt("kitchen", Soap("<pulse drawer=\"drawer_1\"/>")).status, 200);
  EXPECT_EQ(PostReceipt("kitchen", Soap("<text>hello</text>")).status, 500);
  EXPECT_EQ(Do("POST", "/telegram/123/cgi-bin/epos/service.cgi", Soap("<text>Test print</text>")).status, 200);
  ASSERT_TRUE(relay_->WaitForRequests(3, kWait));  // the copy, the receipt, the test page
  EXPECT_EQ(Entries().size(), 5u);
}

TEST_F(HistoryFlow, ReceiptForAnUnreachablePrinterIsKeptToBePrintedElsewhere) {
  StartService();
  const std::string raster = twoPartReceipt();
  testing::HttpReply reply = PostReceipt("refused", ImageDocument(576, kReceiptRows, raster));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Failed to reach printer\n");
  // Recorded before the reply: listed at once, with its image.
  std::vector<history::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const history::Entry failed = entries[0];
  EXPECT_EQ(failed.status(), history::Status::kUnreached);
  EXPECT_EQ(failed.printer, "refused");
  EXPECT_NE(failed.error.find("connection refused"), std::string::npos) << failed.error;
  auto img = service_->History().Image(failed.id);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(std::string((*img)->Content.begin(), (*img)->Content.end()), raster);
  testing::HttpReply listed = Do("GET", "/api/history?status=unreached");
  EXPECT_EQ(parseObject(listed.body)["entries"].as_array().size(), 1u) << listed.body;

  auto again = WaitDoneID(Reprint(failed.id, R"({"printer":"bar"})"));
  ASSERT_TRUE(again) << LogText();
  EXPECT_EQ(again->status(), history::Status::kPrinted);
  EXPECT_EQ(again->reprintOf, failed.id);
  ASSERT_TRUE(bar_->WaitForFinished(0, kWait));
  EXPECT_EQ(withoutDates(bar_->Connections()[0]).second, 2);
}

TEST_F(HistoryFlow, LabelListThatFailedToPrintIsRecordedAsFailed) {
  StartService(refused_->Address());
  auto reply = Do("POST", "/tspl/label01", R"([{"name":"Milk","price":2.5}])");
  EXPECT_EQ(reply.status, 500);
  auto e = WaitDone("tspl01", "label01", "xp-236b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status(), history::Status::kFailed);
  EXPECT_NE(e->error.find("connection refused"), std::string::npos) << e->error;
}

TEST_F(HistoryFlow, OffRecordsNothingAndPrintsAsBefore) {
  history_.emplace("VARNEL_HISTORY", "off");
  StartService();
  ASSERT_EQ(PostReceipt("kitchen", ImageDocument(576, kReceiptRows, twoPartReceipt())).status, 200);
  ASSERT_TRUE(kitchen_->WaitForFinished(0, kWait));
  EXPECT_EQ(Do("POST", "/tspl/label01", R"([{"name":"Milk"}])").status, 200);
  EXPECT_FALSE(fs::exists(dir_ / "history"));
  EXPECT_TRUE(Entries().empty());
}

// Receipts waiting for a printer that reads nothing keep at most the
// budget's bytes of images in memory; the rest wait in their records and
// are read back when their turn comes. A printer runs 8 jobs at once, so
// of 16 receipts 8 wait, and 3 images fit in the budget.
constexpr int kBurst = 16;
constexpr int64_t kImageBytes = int64_t{72} * kReceiptRows;

TEST_F(HistoryFlow, ReceiptsWaitingBeyondTheBudgetWaitOnDiskAndPrintWhole) {
  waitingImageBudget_ = 3 * kImageBytes + kImageBytes / 2;
  const ImageBudget::Usage waiting = burstToStalledKitchen(kBurst);
  EXPECT_LE(waiting.held, *waitingImageBudget_);
  EXPECT_LE(service_->WaitingImages().Now().peak, *waitingImageBudget_);
  EXPECT_GE(waiting.letGo, kBurst - 8 - 3);
  for (const history::Entry& e : Entries()) {
    if (e.printer == "kitchen") {
      EXPECT_EQ(e.status(), history::Status::kPrinted) << e.id;
    }
  }
}

// Without records there is nothing to read back: the images wait in memory.
TEST_F(HistoryFlow, ReceiptsWaitingWithRecordsOffKeepTheirImages) {
  history_.emplace("VARNEL_HISTORY", "off");
  waitingImageBudget_ = kImageBytes;
  const ImageBudget::Usage waiting = burstToStalledKitchen(kBurst);
  EXPECT_GE(waiting.held, (kBurst - 8) * kImageBytes);
  EXPECT_EQ(waiting.letGo, 0);
}

TEST_F(HistoryFlow, UnwritableFolderIsLoggedOnceAndPrintingGoesOn) {
  std::ofstream(dir_ / "history") << "a file where the folder should be";
  StartService();
  const std::string raster = twoPartReceipt();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(PostReceipt("kitchen", ImageDocument(576, kReceiptRows, raster)).status, 200);
    ASSERT_TRUE(kitchen_->WaitForFinished(i, kWait));
  }
  std::vector<std::string> got = kitchen_->Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(withoutDates(got[0]).second, 2);
  EXPECT_EQ(withoutDates(got[0]).first, withoutDates(got[1]).first);
  // Both jobs logged their end, so both tried to write.
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen", 2)) << LogText();
  EXPECT_EQ(LogCount("WARN: history write failed: dir="), 1u) << LogText();
}

TEST_F(HistoryFlow, ReprintOnTheSameOrAnotherPrinterSendsTheSameBytes) {
  StartService();
  ASSERT_EQ(PostReceipt("kitchen", ImageDocument(576, kReceiptRows, twoPartReceipt())).status, 200);
  auto first = WaitDone("epos", "receipt", "kitchen");
  ASSERT_TRUE(first) << LogText();
  ASSERT_TRUE(kitchen_->WaitForFinished(0, kWait));
  auto [printed, dateLines] = withoutDates(kitchen_->Connections()[0]);
  ASSERT_EQ(dateLines, 2);  // one per page: the only bytes allowed to differ

  struct Case {
    const char* name;
    std::string body;
    FakePrinter* printer;
    const char* printerName;
  };
  const Case cases[] = {
      {"its own printer", "", kitchen_.get(), "kitchen"},
      {"its own printer, named", R"({"printer":"kitchen"})", kitchen_.get(), "kitchen"},
      {"another printer", R"({"printer":"bar"})", bar_.get(), "bar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = c.printer->ConnectionCount();
    std::string id = Reprint(first->id, c.body);
    ASSERT_TRUE(history::IsValidID(id)) << id;
    auto again = WaitDoneID(id);
    ASSERT_TRUE(again) << LogText();
    EXPECT_EQ(again->route, "reprint");
    EXPECT_EQ(again->reprintOf, first->id);
    EXPECT_EQ(again->printer, c.printerName);
    EXPECT_EQ(again->status(), history::Status::kPrinted);
    EXPECT_EQ(again->pages, 2);
    ASSERT_TRUE(c.printer->WaitForFinished(before, kWait));
    auto [got, gotDates] = withoutDates(c.printer->Connections()[before]);
    EXPECT_EQ(gotDates, 2);
    EXPECT_TRUE(got == printed);
    // The reprint can be printed again in turn, from its own image.
    EXPECT_TRUE(service_->History().Image(id).has_value());
  }
  EXPECT_NE(LogText().find("INFO: history reprint accepted: id=" + first->id + " printer=bar new="),
            std::string::npos);
}

TEST_F(HistoryFlow, ReprintOfLabelsAndOfTelegramReceipts) {
  StartService();
  const std::string labels = R"([{"name":"Milk","barcode":"6901234567892","price":2.5,"copies":2}])";
  ASSERT_EQ(Do("POST", "/tspl/label01", labels).status, 200);
  auto labelList = WaitDone("tspl01", "label01", "xp-236b");
  ASSERT_TRUE(labelList);
  ASSERT_TRUE(labels_->WaitForFinished(0, kWait));
  std::string id = Reprint(labelList->id, "");
  // Labels print before the answer, so the printer has them now.
  ASSERT_TRUE(labels_->WaitForFinished(1, kWait));
  EXPECT_EQ(labels_->Connections()[1], labels_->Connections()[0]);
  auto again = WaitDoneID(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->labels, labels);
  EXPECT_EQ(again->kind, "label01");

  ASSERT_EQ(Do("POST", "/telegram/123/cgi-bin/epos/service.cgi", ImageDocument(576, kReceiptRows, twoPartReceipt()))
                .status,
            200);
  auto sent = WaitDone("telegram", "receipt", "");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(relay_->WaitForRequests(1, kWait));
  // Without a printer named, a Telegram receipt goes to its chats again.
  auto resent = WaitDoneID(Reprint(sent->id, "{}"));
  ASSERT_TRUE(resent) << LogText();
  EXPECT_EQ(resent->chats, "123");
  EXPECT_EQ(resent->status(), history::Status::kPrinted);
  ASSERT_TRUE(relay_->WaitForRequests(2, kWait));
  EXPECT_EQ(relay_->Requests()[1].Field("chat_id"), "123");
  // Named, it is printed there.
  auto onPaper = WaitDoneID(Reprint(sent->id, R"({"printer":"bar"})"));
  ASSERT_TRUE(onPaper);
  EXPECT_EQ(onPaper->status(), history::Status::kPrinted);
  ASSERT_TRUE(bar_->WaitForFinished(0, kWait));
  EXPECT_EQ(withoutDates(bar_->Connections()[0]).second, 2);
}

TEST_F(HistoryFlow, RefusedReprints) {
  StartService();
  ASSERT_EQ(PostReceipt("kitchen", ImageDocument(576, kReceiptRows, twoPartReceipt())).status, 200);
  auto first = WaitDone("epos", "receipt", "kitchen");
  ASSERT_TRUE(first);
  size_t entries = Entries().size();
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"unknown id", "1765912345678-999", "", 404, "History entry not found\n"},
      {"unknown printer", first->id, R"({"printer":"ghost"})", 404, "Printer not found\n"},
      {"unreachable printer", first->id, R"({"printer":"refused"})", 500, "Failed to reach printer\n"},
      {"not JSON", first->id, "printer=bar", 400, "Invalid request body\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpReply reply = Do("POST", "/api/history/" + c.id + "/reprint", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(reply.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The one that reached no printer is kept, as a receipt for such a
  // printer is; the others started no job.
  std::vector<history::Entry> after = Entries();
  ASSERT_EQ(after.size(), entries + 1);
  EXPECT_EQ(after[0].status(), history::Status::kUnreached);
  EXPECT_EQ(after[0].reprintOf, first->id);
}

TEST_F(HistoryFlow, ListingEntryAndImageOverHTTP) {
  StartService();
  ASSERT_EQ(PostReceipt("kitchen", ImageDocument(576, kReceiptRows, twoPartReceipt())).status, 200);
  ASSERT_EQ(Do("POST", "/tspl/label01", R"([{"name":"Milk"}])").status, 200);
  ASSERT_TRUE(WaitDone("epos", "receipt", "kitchen"));
  ASSERT_TRUE(WaitDone("tspl01", "label01", "xp-236b"));

  testing::HttpReply list = Do("GET", "/api/history?limit=1");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(list.body.ends_with("}\n"));
  boost::json::object page = parseObject(list.body);
  ASSERT_EQ(page["entries"].as_array().size(), 1u);
  boost::json::object newest = page["entries"].as_array()[0].as_object();
  EXPECT_EQ(str(newest, "kind"), "label01");
  EXPECT_EQ(newest["labels"].as_array()[0].as_object()["name"].as_string(), "Milk");
  EXPECT_EQ(str(page, "next"), str(newest, "id"));
  EXPECT_EQ(boost::json::serialize(page["printers"]), R"(["kitchen","xp-236b"])");
  EXPECT_EQ(boost::json::serialize(page["label_kinds"]), R"(["label01","label02"])");

  list = Do("GET", "/api/history?before=" + str(page, "next") + "&status=printed&printer=kitchen");
  page = parseObject(list.body);
  ASSERT_EQ(page["entries"].as_array().size(), 1u);
  boost::json::object receipt = page["entries"].as_array()[0].as_object();
  EXPECT_EQ(str(receipt, "status"), "printed");
  EXPECT_EQ(receipt["pages_printed"].as_int64(), 2);
  EXPECT_EQ(str(page, "next"), "");

  testing::HttpReply one = Do("GET", "/api/history/" + str(receipt, "id"));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(parseObject(one.body), receipt);

  testing::HttpReply png = Do("GET", "/api/history/" + str(receipt, "id") + "/image");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(pngSize(png.body), (std::pair<uint32_t, uint32_t>{576, kReceiptRows}));
  testing::HttpReply noImage = Do("GET", "/api/history/" + str(newest, "id") + "/image");
  EXPECT_EQ(noImage.status, 404);
  EXPECT_EQ(noImage.body, "History image not found\n");
}

}  // namespace
}  // namespace varnel::integration
