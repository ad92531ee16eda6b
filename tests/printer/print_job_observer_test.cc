// What the raster print job tells its observer: the page count, each
// page's outcome with the error of its last attempt, and the Telegram
// copy's outcome.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printer/escpos.h"
#include "printer/tcp_printer.h"
#include "raster/raster_image.h"
#include "support/fake_printer.h"
#include "support/short_timings.h"

namespace varnel::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMode;
using testsupport::FakePrinter;

constexpr auto kWait = 20s;

// The shared short timings with a shorter redial window and retry pause,
// so a printer that stays away loses its pages sooner.
Timings shortTimings() {
  Timings t = testsupport::ShortTimings();
  t.redialWindow = 500ms;
  t.retryPause = 50ms;
  return t;
}

// Two pages of ink around one cut bar (three black rows between white ones).
raster::RasterImagePtr twoPages() {
  std::vector<uint8_t> content;
  auto rows = [&](int n, uint8_t ink) {
    for (int r = 0; r < n; ++r) {
      std::vector<uint8_t> row(72, 0);
      for (int b = 12; b < 50; ++b) row[b] = static_cast<uint8_t>(ink ? (r * 31 + b) | 1 : 0);
      content.insert(content.end(), row.begin(), row.end());
    }
  };
  rows(60, 1);
  rows(3, 0);
  for (int r = 0; r < 3; ++r) content.insert(content.end(), 72, 0xFF);
  rows(3, 0);
  rows(60, 1);
  raster::RasterImagePtr img = raster::NewRasterImage(576, static_cast<int64_t>(content.size() / 72));
  img->Content = content;
  return img;
}

// Collects the calls, from whatever thread they come.
struct Seen {
  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::thread::id jobThread;
  bool telegramOnJobThread = true;

  JobObserver observer() {
    JobObserver o;
    o.onPages = [this](size_t n) { add("pages " + std::to_string(n)); };
    o.onPage = [this](size_t i, const Error& err) {
      add("page " + std::to_string(i) + (err.ok() ? " printed" : " lost: " + err.message()));
    };
    o.onTelegram = [this](const Error& err) {
      std::scoped_lock lock(mu);
      telegramOnJobThread = std::this_thread::get_id() == jobThread;
      calls.push_back("telegram " + (err.ok() ? std::string("sent") : err.message()));
      changed.notify_all();
    };
    return o;
  }
  void add(std::string call) {
    std::scoped_lock lock(mu);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, [&] { return calls.size() >= n; });
  }
};

std::shared_ptr<TCPPrinter> makePrinter(const std::string& address, std::string chatID, Error copyResult) {
  TCPPrinter::Fields f;
  f.cutCommand = {0x1D, 0x56, 0x01};
  f.HostPort = address;
  f.TelegramChatID = std::move(chatID);
  return std::make_shared<TCPPrinter>(std::move(f), shortTimings(),
                                      [copyResult](const std::string&, raster::RasterImagePtr, TaskRunner*) { return copyResult; });
}

TEST(PrintJobObserver, ReportsEveryPageAndTheCopy) {
  auto fake = FakePrinter::Start();
  ASSERT_TRUE(fake.has_value());
  auto p = makePrinter((*fake)->Address(), " 42 ", Error::New("chat_id 42: Forbidden"));
  Seen seen;
  seen.jobThread = std::this_thread::get_id();
  EXPECT_TRUE(p->PrintRasterImageObserved(twoPages(), seen.observer()).ok());
  ASSERT_TRUE(seen.waitFor(4));
  std::scoped_lock lock(seen.mu);
  std::vector<std::string> job;
  for (const std::string& c : seen.calls) {
    if (c.starts_with("telegram")) {
      EXPECT_EQ(c, "telegram chat_id 42: Forbidden");
    } else {
      job.push_back(c);
    }
  }
  EXPECT_EQ(job, (std::vector<std::string>{"pages 2", "page 0 printed", "page 1 printed"}));
  EXPECT_FALSE(seen.telegramOnJobThread);
}

TEST(PrintJobObserver, LostPagesCarryTheErrorOfTheirLastAttempt) {
  auto before = FakePrinter::Start();
  auto gone = FakePrinter::Start({.mode = FakeMode::kRefuse});
  ASSERT_TRUE(before.has_value() && gone.has_value());
  auto p = makePrinter((*gone)->Address(), "", Error());
  // The connection handed in is dead, and the printer does not come back.
  Result<std::shared_ptr<net::Conn>> conn = net::Dial((*before)->Address(), 1s);
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Close();
  Seen seen;
  EXPECT_TRUE(p->PrintRasterImageWithConnObserved(*conn, twoPages(), seen.observer()).ok());
  std::scoped_lock lock(seen.mu);
  std::string refused = "dial tcp " + (*gone)->Address() + ": connect: connection refused";
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"pages 2", "page 0 lost: " + refused, "page 1 lost: " + refused}));
}

// A receipt moved here from another printer: the banner naming that
// printer comes before the first page's header only, and the copy goes to
// that printer's chats, not to this one's.
TEST(PrintJobObserver, MovedReceiptHasItsBannerAboveTheFirstPageAndItsPrintersCopy) {
  auto fake = FakePrinter::Start();
  ASSERT_TRUE(fake.has_value());
  std::mutex mu;
  std::vector<std::string> chats;  // guarded by mu
  TCPPrinter::Fields f;
  f.cutCommand = {0x1D, 0x56, 0x01};
  f.headerCommand = GetStandardHeaderCmds("Bar");
  f.HostPort = (*fake)->Address();
  f.TelegramChatID = "7";
  TCPPrinter p(std::move(f), shortTimings(), [&](const std::string& chatID, raster::RasterImagePtr, TaskRunner*) {
    std::scoped_lock lock(mu);
    chats.push_back(chatID);
    return Error();
  });
  Seen seen;
  JobObserver o = seen.observer();
  o.movedFrom = "kitchen";
  o.copyChats = "42";
  EXPECT_TRUE(p.PrintRasterImageObserved(twoPages(), o).ok());
  ASSERT_TRUE(seen.waitFor(4));
  ASSERT_TRUE((*fake)->WaitForFinished(0, kWait));
  const std::string bytes = (*fake)->Connections().at(0);
  const std::vector<uint8_t> banner = GetMovedBannerCmds("kitchen");
  const std::vector<uint8_t> header = GetStandardHeaderCmds("Bar");
  const std::string bannerText(banner.begin(), banner.end()), headerText(header.begin(), header.end());
  EXPECT_EQ(bytes.substr(0, bannerText.size() + headerText.size()), bannerText + headerText);
  EXPECT_EQ(bytes.find("kitchen", bannerText.size()), std::string::npos);
  EXPECT_NE(bytes.find(headerText, bannerText.size() + headerText.size()), std::string::npos);  // the second page's
  std::scoped_lock lock(mu);
  EXPECT_EQ(chats, (std::vector<std::string>{"42"}));
}

// A printer that stays away past its redial window: the observer may end
// the job there, the page and those after it neither printed nor reported;
// else they are lost, as above.
TEST(PrintJobObserver, AwayEndsTheJobWhenTheObserverSaysSo) {
  auto before = FakePrinter::Start();
  auto gone = FakePrinter::Start({.mode = FakeMode::kRefuse});
  ASSERT_TRUE(before.has_value() && gone.has_value());
  auto p = makePrinter((*gone)->Address(), "", Error());
  Result<std::shared_ptr<net::Conn>> conn = net::Dial((*before)->Address(), 1s);
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Close();
  Seen seen;
  JobObserver o = seen.observer();
  std::vector<std::string> asked;
  o.onAway = [&](size_t page, const Error& err) {
    asked.push_back(std::to_string(page) + ": " + err.message());
    return true;
  };
  Error err = p->PrintRasterImageWithConnObserved(*conn, twoPages(), o);
  std::string refused = "dial tcp " + (*gone)->Address() + ": connect: connection refused";
  EXPECT_EQ(err.message(), "printer away past its redial window: " + refused);
  EXPECT_TRUE(err.Is(ErrorKind::kNetwork));
  EXPECT_EQ(asked, (std::vector<std::string>{"0: " + refused}));
  std::scoped_lock lock(seen.mu);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"pages 2"}));
}

}  // namespace
}  // namespace varnel::printer
