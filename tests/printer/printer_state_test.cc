// The printer's real-time status: decoding the DLE EOT answers, asking a
// loopback fake printer in each state (and one that never answers), the
// state board's memory, and the print job that stops when the printer runs
// out of paper.
#include "printer/printer_state.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "printer/tcp_printer.h"
#include "raster/raster_image.h"
#include "support/fake_printer.h"
#include "support/short_timings.h"

namespace varnel::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using testsupport::FakeStatus;
namespace bits = eposbits;

constexpr auto kWait = 10s;

std::unique_ptr<FakePrinter> startFake(FakePrinterOptions options = {}) {
  Result<std::unique_ptr<FakePrinter>> fake = FakePrinter::Start(std::move(options));
  EXPECT_TRUE(fake.has_value()) << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

std::shared_ptr<net::Conn> dial(const FakePrinter& fake) {
  Result<std::shared_ptr<net::Conn>> conn = net::Dial(fake.Address(), 1s);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return conn ? *conn : nullptr;
}

// Records what the board tells its listener.
class RecordingListener : public StateListener {
 public:
  void StateChanged(const StateChange& change) override {
    std::scoped_lock lock(mu_);
    changes_.push_back(change.name + " " + std::string(StateName(change.from)) + "->" +
                       std::string(StateName(change.to)) + " " + std::to_string(change.eposStatus));
  }
  void PageLost(const std::string& name, size_t page, const Error& err) override {
    std::scoped_lock lock(mu_);
    lost_.push_back(name + " page " + std::to_string(page) + ": " + err.message());
  }
  std::vector<std::string> changes() {
    std::scoped_lock lock(mu_);
    return changes_;
  }
  std::vector<std::string> lost() {
    std::scoped_lock lock(mu_);
    return lost_;
  }

 private:
  std::mutex mu_;  // guards the lists
  std::vector<std::string> changes_;
  std::vector<std::string> lost_;
};

TEST(PrinterState, DecodeStatusAnswers) {
  struct Case {
    const char* name;
    uint8_t printer, offline, paper;
    std::optional<uint8_t> error;
    State want;
    uint32_t wantBits;
  };
  const Case cases[] = {
      {"ready", 0x12, 0x12, 0x12, {}, State::kReady, bits::kPrintSuccess},
      {"paper near end", 0x12, 0x12, 0x1E, {}, State::kPaperLow, bits::kPrintSuccess | bits::kReceiptNearEnd},
      {"paper end", 0x1A, 0x32, 0x7E, {}, State::kPaperOut,
       bits::kOffLine | bits::kReceiptNearEnd | bits::kReceiptEnd},
      // The sensor alone, without the printer stopping yet: no print
      // success, as the receipt would be refused.
      {"paper end sensor only", 0x12, 0x12, 0x72, {}, State::kPaperOut, bits::kReceiptEnd},
      {"cover open", 0x1A, 0x16, 0x12, {}, State::kCoverOpen, bits::kOffLine | bits::kCoverOpen},
      {"cover open, not off line", 0x12, 0x16, 0x12, {}, State::kCoverOpen, bits::kCoverOpen},
      {"cover open beats paper end", 0x1A, 0x36, 0x7E, {}, State::kCoverOpen,
       bits::kOffLine | bits::kCoverOpen | bits::kReceiptNearEnd | bits::kReceiptEnd},
      {"off line", 0x1A, 0x12, 0x12, {}, State::kOffline, bits::kOffLine},
      {"error with its cause", 0x1A, 0x52, 0x12, 0x5E, State::kError,
       bits::kOffLine | bits::kMechanicalErr | bits::kAutocutterErr | bits::kAutoRecoverErr},
      {"drawer, feed button, waiting", 0x36, 0x1A, 0x12, {}, State::kReady,
       bits::kPrintSuccess | bits::kDrawerKick | bits::kWaitOnLine | bits::kPaperFeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterStatus got = DecodeStatus(c.printer, c.offline, c.paper, c.error);
    EXPECT_EQ(StateName(got.state), StateName(c.want));
    EXPECT_EQ(got.eposStatus, c.wantBits);
  }
  for (uint8_t b : {0x12, 0x1A, 0x7E, 0x36}) EXPECT_TRUE(IsStatusAnswer(b)) << int(b);
  for (uint8_t b : {0x00, 0x02, 0x10, 0x13, 0x92, 0xFF}) EXPECT_FALSE(IsStatusAnswer(b)) << int(b);
}

TEST(PrinterState, QueryStatusOfAFakePrinterInEachState) {
  struct Case {
    FakeStatus status;
    State want;
    uint32_t wantBits;
  };
  const Case cases[] = {
      {FakeStatus::kReady, State::kReady, bits::kPrintSuccess},
      {FakeStatus::kPaperNearEnd, State::kPaperLow, bits::kPrintSuccess | bits::kReceiptNearEnd},
      {FakeStatus::kPaperEnd, State::kPaperOut, bits::kOffLine | bits::kReceiptNearEnd | bits::kReceiptEnd},
      {FakeStatus::kCoverOpen, State::kCoverOpen, bits::kOffLine | bits::kCoverOpen},
      {FakeStatus::kOffline, State::kOffline, bits::kOffLine},
      {FakeStatus::kError, State::kError, bits::kOffLine | bits::kAutoRecoverErr},
  };
  auto fake = startFake();
  ASSERT_TRUE(fake);
  std::shared_ptr<net::Conn> conn = dial(*fake);
  ASSERT_TRUE(conn);
  size_t asked = 0;
  for (const Case& c : cases) {
    fake->SetStatus(c.status);
    Result<PrinterStatus> got = QueryStatus(*conn, 2s);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    SCOPED_TRACE(StateName(c.want));
    EXPECT_EQ(StateName(got->state), StateName(c.want));
    EXPECT_EQ(got->eposStatus, c.wantBits);
    asked += c.status == FakeStatus::kError ? 4 : 3;
    EXPECT_EQ(fake->StatusRequests(), asked);
  }
  // Questions and answers are real-time traffic, not print data.
  ASSERT_TRUE(conn->Close().ok());
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  EXPECT_EQ(fake->AllBytes(), "");
}

TEST(PrinterState, QueryStatusOfASilentPrinterTimesOutAfterOneQuestion) {
  auto fake = startFake({.answersStatus = false});
  ASSERT_TRUE(fake);
  std::shared_ptr<net::Conn> conn = dial(*fake);
  ASSERT_TRUE(conn);
  Result<PrinterStatus> got = QueryStatus(*conn, 200ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kTimeout)) << got.error().message();
  ASSERT_TRUE(conn->Close().ok());
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  // A printer that does not know the command gets DLE EOT 1 only.
  EXPECT_EQ(fake->AllBytes(), std::string("\x10\x04\x01", 3));
}

TEST(PrinterState, BoardTellsChangesButNotTheFirstGoodNews) {
  RecordingListener listener;
  StateBoard board;
  board.SetListener(&listener);
  const std::string a = "10.0.0.1:9100";
  board.Reached("kitchen", a);
  board.Answered("kitchen", a, {State::kReady, 2});
  board.Answered("kitchen", a, {State::kReady, 2});
  board.Answered("kitchen", a, {State::kPaperOut, 655368});
  board.Answered("kitchen", a, {State::kReady, 2});
  board.Unreachable("kitchen", a);
  board.Reached("kitchen", a);
  // A printer whose first news is bad is told at once.
  board.Answered("bar", "10.0.0.2:9100", {State::kCoverOpen, 40});
  EXPECT_EQ(listener.changes(), (std::vector<std::string>{
                                    "kitchen ready->paper_out 655368",
                                    "kitchen paper_out->ready 2",
                                    "kitchen ready->unreachable 1",
                                    "kitchen unreachable->unknown 2",
                                    "bar unknown->cover_open 40",
                                }));
  std::vector<StateEntry> all = board.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "bar");
  EXPECT_EQ(StateName(all[1].state), "unknown");
  EXPECT_GT(all[1].seen.time_since_epoch().count(), 0);

  board.PageLost("bar", 1, Error::New("printer reports paper end"));
  EXPECT_EQ(listener.lost(), std::vector<std::string>{"bar page 1: printer reports paper end"});
  board.SetListener(nullptr);
}

TEST(PrinterState, BoardRemembersPrintersThatDoNotAnswer) {
  StateBoard board({.answerLimit = 100ms, .silentPause = 1h});
  const std::string a = "10.0.0.1:9100";
  EXPECT_TRUE(board.ShouldQuery("silent", a));
  board.NoAnswer("silent", a);
  EXPECT_FALSE(board.ShouldQuery("silent", a));
  ASSERT_TRUE(board.Fresh("silent", 1h));
  EXPECT_EQ(StateName(board.Fresh("silent", 1h)->state), "unknown");
  // Another printer under that name is asked afresh.
  EXPECT_TRUE(board.ShouldQuery("silent", "10.0.0.9:9100"));

  // A printer that answered before keeps what it said when one answer is
  // late or garbled, and is asked again at once: the paper may have run
  // out meanwhile.
  board.Answered("busy", a, {State::kPaperLow, 131074});
  for (int i = 0; i < 3; ++i) {
    board.NoAnswer("busy", a);
    EXPECT_TRUE(board.ShouldQuery("busy", a));
  }
  EXPECT_EQ(StateName(board.Fresh("busy", 1h)->state), "paper_low");

  // A printer no longer asked forgets what it said, and is silent from then on.
  board.Reached("busy", a, /*asked=*/false);
  EXPECT_EQ(StateName(board.Fresh("busy", 1h)->state), "unknown");
  EXPECT_EQ(board.Fresh("busy", 1h)->eposStatus, kStatusReached);
  board.NoAnswer("busy", a);
  EXPECT_FALSE(board.ShouldQuery("busy", a));

  StateBoard quick({.answerLimit = 100ms, .silentPause = 0ms});
  quick.NoAnswer("p", a);
  EXPECT_TRUE(quick.ShouldQuery("p", a));
}

TEST(PrinterState, BoardEntryStaysFreshWhileAJobRuns) {
  StateBoard board;
  EXPECT_FALSE(board.Fresh("p", 1h));  // never seen
  board.Reached("p", "10.0.0.1:9100");
  EXPECT_TRUE(board.Fresh("p", 1h));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(board.Fresh("p", 1ms));
  {
    StateBoard::JobGuard job(&board, "p");
    EXPECT_TRUE(board.Fresh("p", 1ms));
  }
  EXPECT_FALSE(board.Fresh("p", 1ms));
}

// ---------------------------------------------------------------------------
// The print job with a board

// An image of three pages: ink, a cut line, ink, a cut line, ink.
raster::RasterImagePtr threePages() {
  constexpr int64_t kRows = 60, kRowBytes = 72;  // pages of fewer than 48 rows do not end at a cut
  auto img = raster::NewRasterImage(kRowBytes * 8, 3 * kRows + 2 * 9);
  int64_t y = 0;
  auto ink = [&] {
    for (int64_t r = 0; r < kRows; ++r, ++y) {
      for (int64_t b = 10; b < 40; ++b) img->Content[y * kRowBytes + b] = static_cast<uint8_t>(0x10 + r + b);
    }
  };
  auto cut = [&] {
    y += 3;
    for (int r = 0; r < 3; ++r, ++y) std::fill_n(img->Content.begin() + y * kRowBytes, kRowBytes, 0xFF);
    y += 3;
  };
  ink();
  cut();
  ink();
  cut();
  ink();
  return img;
}

std::shared_ptr<TCPPrinter> boardPrinter(const std::string& address, StateBoard& board) {
  TCPPrinter::Fields f;
  f.cutCommand = {0x1D, 0x56, 0x01};
  f.HostPort = address;
  return std::make_shared<TCPPrinter>(std::move(f), testsupport::ShortTimings(), TelegramSender{},
                                      JobHooks{.name = "kitchen", .states = &board});
}

struct PageLog {
  std::mutex mu;
  std::vector<std::string> pages;
  JobObserver observer() {
    return {.onPage = [this](size_t page, const Error& err) {
      std::scoped_lock lock(mu);
      pages.push_back(std::to_string(page) + (err.ok() ? " printed" : " lost: " + err.message()));
    }};
  }
};

TEST(PrinterState, PageAfterWhichThePaperEndsIsNotCountedAndTheRestIsNotWritten) {
  // Each page is some 3 KB of raster, margin and cut; the paper runs out
  // during the second.
  auto ready = startFake();
  ASSERT_TRUE(ready);
  StateBoard board;
  RecordingListener listener;
  board.SetListener(&listener);
  std::shared_ptr<TCPPrinter> p = boardPrinter(ready->Address(), board);
  PageLog log;
  ASSERT_TRUE(p->PrintRasterImageObserved(threePages(), log.observer()).ok());
  ASSERT_TRUE(ready->WaitForFinished(0, kWait));
  EXPECT_EQ(log.pages, (std::vector<std::string>{"0 printed", "1 printed", "2 printed"}));
  // One question before the job (three requests), one after each page.
  EXPECT_EQ(ready->StatusRequests(), 4u * 3u);
  // Where the pages end: the cut closes each, and the ink never holds it.
  const std::string all = ready->AllBytes();
  const std::string cut("\x1D\x56\x01", 3);
  size_t end1 = all.find(cut) + 3;
  size_t end2 = all.find(cut, end1) + 3;
  ASSERT_LT(end2, all.size());

  // The paper runs out while the second page prints.
  auto runsOut = startFake({.paperEndAfterBytes = (end1 + end2) / 2});
  ASSERT_TRUE(runsOut);
  p = boardPrinter(runsOut->Address(), board);
  PageLog log2;
  ASSERT_TRUE(p->PrintRasterImageObserved(threePages(), log2.observer()).ok());
  ASSERT_TRUE(runsOut->WaitForFinished(0, kWait));
  EXPECT_EQ(log2.pages, (std::vector<std::string>{"0 printed", "1 lost: printer reports paper end",
                                                  "2 lost: printer reports paper end"}));
  EXPECT_EQ(runsOut->AllBytes(), all.substr(0, end2));
  EXPECT_EQ(listener.changes(), std::vector<std::string>{"kitchen ready->paper_out 655368"});
  EXPECT_EQ(listener.lost(), (std::vector<std::string>{"kitchen page 1: printer reports paper end",
                                                       "kitchen page 2: printer reports paper end"}));

  // Out of paper at dial time: nothing is written.
  PageLog log3;
  Error err = p->PrintRasterImageObserved(threePages(), log3.observer());
  EXPECT_EQ(err.message(), "printer reports paper end");
  EXPECT_TRUE(log3.pages.empty());
  ASSERT_TRUE(runsOut->WaitForFinished(1, kWait));
  EXPECT_EQ(runsOut->Connections().at(1), "");
  board.SetListener(nullptr);
}

TEST(PrinterState, SilentPrinterPrintsAsBeforeAndIsAskedOnce) {
  auto silent = startFake({.answersStatus = false});
  ASSERT_TRUE(silent);
  StateBoard board({.answerLimit = 100ms});
  std::shared_ptr<TCPPrinter> p = boardPrinter(silent->Address(), board);
  PageLog first;
  ASSERT_TRUE(p->PrintRasterImageObserved(threePages(), first.observer()).ok());
  PageLog second;
  ASSERT_TRUE(p->PrintRasterImageObserved(threePages(), second.observer()).ok());
  ASSERT_TRUE(silent->WaitForFinished(1, kWait));
  EXPECT_EQ(first.pages, (std::vector<std::string>{"0 printed", "1 printed", "2 printed"}));
  EXPECT_EQ(second.pages, first.pages);
  // The one unanswered question is the only difference between the jobs.
  const std::string question("\x10\x04\x01", 3);
  std::vector<std::string> jobs = silent->Connections();
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_TRUE(jobs[0].starts_with(question));
  EXPECT_EQ(jobs[0].substr(3), jobs[1]);
  EXPECT_EQ(StateName(board.Fresh("kitchen", 1h)->state), "unknown");
}

TEST(PrinterState, PrinterWithoutABoardOrWithQueriesOffIsNeverAsked) {
  StateBoard board;
  struct Case {
    const char* name;
    bool statusQueries;
    StateBoard* board;
  };
  const Case cases[] = {
      {"no board", true, nullptr},
      {"status queries off", false, &board},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A printer that reads DLE EOT as data, as a label printer would: every
    // byte it is sent is recorded.
    auto fake = startFake({.answersStatus = false});
    ASSERT_TRUE(fake);
    TCPPrinter::Fields f;
    f.cutCommand = {0x1D, 0x56, 0x01};
    f.HostPort = fake->Address();
    f.statusQueries = c.statusQueries;
    TCPPrinter p(std::move(f), testsupport::ShortTimings(), TelegramSender{},
                 JobHooks{.name = "labels", .states = c.board});
    PageLog log;
    ASSERT_TRUE(p.PrintRasterImageObserved(threePages(), log.observer()).ok());
    EXPECT_EQ(log.pages, (std::vector<std::string>{"0 printed", "1 printed", "2 printed"}));
    Result<std::optional<PrinterStatus>> probed = p.ProbeStatus();
    ASSERT_TRUE(probed.has_value()) << probed.error().message();
    EXPECT_FALSE(probed->has_value());
    ASSERT_TRUE(fake->WaitForFinished(1, kWait));
    EXPECT_EQ(fake->AllBytes().find("\x10\x04"), std::string::npos);
  }
  // Reached, and known to tell nothing: unknown, print success for a till.
  ASSERT_TRUE(board.Fresh("labels", 1h));
  EXPECT_EQ(StateName(board.Fresh("labels", 1h)->state), "unknown");
  EXPECT_EQ(board.Fresh("labels", 1h)->eposStatus, kStatusReached);
}

}  // namespace
}  // namespace varnel::printer
