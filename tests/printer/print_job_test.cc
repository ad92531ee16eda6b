// The raster print job against loopback fake printers, with short timings
// and a recording Telegram sender.
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/tasks.h"
#include "printer/escpos.h"
#include "printer/tcp_printer.h"
#include "raster/raster_image.h"
#include "support/fake_printer.h"
#include "support/short_timings.h"

namespace varnel::printer {
namespace {

using namespace std::chrono_literals;
using raster::RasterImage;
using raster::RasterImagePtr;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 20s;  // upper bound of every wait
constexpr int64_t kWidth = 576;
constexpr int64_t kRowBytes = kWidth / 8;

// Records the Telegram copies the job sends from its copy task.
class RecordingSender {
 public:
  struct Call {
    std::string chatID;
    RasterImagePtr img;
    TaskRunner* tasks;
  };
  TelegramSender sender() {
    return [this](const std::string& chatID, RasterImagePtr img, TaskRunner* tasks) {
      std::scoped_lock lock(mu_);
      calls_.push_back({chatID, std::move(img), tasks});
      changed_.notify_all();
      return Error::New("relay unavailable");  // the job must not care
    };
  }
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards calls_
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

struct PrinterSetup {
  std::string address{};
  std::string header = "Table";
  Bytes drawer{};
  bool printDateTime = false;
  std::string chatID{};
  int64_t marginBottom = 120;
};

std::shared_ptr<TCPPrinter> makePrinter(const PrinterSetup& s, RecordingSender& rec) {
  TCPPrinter::Fields f;
  f.paperWidth = kWidth;
  f.marginBottom = s.marginBottom;
  if (!s.header.empty()) f.headerCommand = GetStandardHeaderCmds(s.header);
  f.cutCommand = {0x1D, 0x56, 0x01};
  f.cashDrawerCommand = s.drawer;
  f.printDateTime = s.printDateTime;
  f.TelegramChatID = s.chatID;
  f.HostPort = s.address;
  return std::make_shared<TCPPrinter>(std::move(f), testsupport::ShortTimings(), rec.sender());
}

std::unique_ptr<FakePrinter> startFake(FakePrinterOptions options = {}) {
  Result<std::unique_ptr<FakePrinter>> fake = FakePrinter::Start(std::move(options));
  EXPECT_TRUE(fake.has_value()) << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

// The fixture of most tests: a fake printer that takes everything and a
// recording Telegram sender.
class PrintJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(fake_, nullptr); }
  // A printer on fake_, set up as `s` says.
  std::shared_ptr<TCPPrinter> printerOnFake(PrinterSetup s = {}) {
    s.address = fake_->Address();
    return makePrinter(s, rec_);
  }

  std::unique_ptr<FakePrinter> fake_ = startFake();
  RecordingSender rec_;
};

// Image builder: rows of random ink inside columns 100..399 (so no two rows
// are alike and none is a cut line), white rows, and cut bars.
class ImageBuilder {
 public:
  ImageBuilder& ink(int64_t rows) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (int64_t r = 0; r < rows; ++r) {
      Bytes row(kRowBytes, 0);
      for (int64_t b = 100 / 8; b < 400 / 8; ++b) row[b] = static_cast<uint8_t>(byte(rng_));
      add(row);
    }
    return *this;
  }
  ImageBuilder& white(int64_t rows) {
    for (int64_t r = 0; r < rows; ++r) add(Bytes(kRowBytes, 0));
    return *this;
  }
  // A cut line: three black rows with three white rows on either side.
  ImageBuilder& cut() {
    white(3);
    for (int r = 0; r < 3; ++r) add(Bytes(kRowBytes, 0xFF));
    return white(3);
  }
  // Appends a copy of rows [from, from + n) already built.
  ImageBuilder& repeat(int64_t from, int64_t n) {
    for (int64_t r = 0; r < n; ++r) rows_.push_back(rows_[from + r]);
    return *this;
  }
  int64_t height() const { return static_cast<int64_t>(rows_.size()); }
  // Rows [from, to) as raw content.
  Bytes content(int64_t from, int64_t to) const {
    Bytes out;
    for (int64_t r = from; r < to; ++r) out.insert(out.end(), rows_[r].begin(), rows_[r].end());
    return out;
  }
  RasterImagePtr build() const {
    RasterImagePtr img = raster::NewRasterImage(kWidth, height());
    img->Content = content(0, height());
    return img;
  }

 private:
  void add(Bytes row) { rows_.push_back(std::move(row)); }
  std::mt19937 rng_{7};
  std::vector<Bytes> rows_;
};

// GS v 0 bands of at most 1024 rows (576-dot rows unless told otherwise),
// written out here so the expected stream does not come from the code under
// test.
Bytes bands(const Bytes& content, int64_t rowBytes = kRowBytes) {
  Bytes out;
  int64_t rows = static_cast<int64_t>(content.size()) / rowBytes;
  for (int64_t off = 0; off < rows; off += 1024) {
    int64_t n = std::min<int64_t>(1024, rows - off);
    Bytes head = {0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(rowBytes & 0xFF), static_cast<uint8_t>(rowBytes >> 8),
                  static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), content.begin() + off * rowBytes, content.begin() + (off + n) * rowBytes);
  }
  return out;
}

// The bytes of one page: header, raster, blank margin, cut.
std::string pageBytes(const Bytes& content, int64_t marginBottom = 120, std::string_view header = "Table",
                      int64_t rowBytes = kRowBytes) {
  Bytes out = header.empty() ? Bytes{} : GetStandardHeaderCmds(header);
  Bytes raster = bands(content, rowBytes);
  out.insert(out.end(), raster.begin(), raster.end());
  Bytes margin = bands(Bytes(marginBottom * rowBytes, 0), rowBytes);
  out.insert(out.end(), margin.begin(), margin.end());
  out.insert(out.end(), {0x1D, 0x56, 0x01});
  return std::string(out.begin(), out.end());
}

// Runs the job on a connection dialled first, as the asynchronous path does,
// then closes that connection and waits for the printer to see the end.
void runJob(const TCPPrinter& p, FakePrinter& fake, RasterImagePtr img) {
  Result<std::shared_ptr<net::Conn>> conn = p.DialRasterImage();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(p.PrintRasterImageWithConn(*conn, std::move(img)).ok());
  (void)(*conn)->Close();
  ASSERT_TRUE(fake.WaitForConnections(1, kWait));
  size_t n = fake.ConnectionCount();
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(fake.WaitForFinished(i, kWait)) << "connection " << i;
}

TEST_F(PrintJobTest, OnePageIsHeaderRasterMarginAndCut) {
  auto p = printerOnFake();
  ImageBuilder b;
  b.ink(50);
  runJob(*p, *fake_, b.build());
  std::string want = pageBytes(b.content(0, 50));
  // The margin of 120 rows at 576 dots is one band of 120 rows of 72 zeros.
  std::string marginBand = std::string("\x1D\x76\x30\x00\x48\x00\x78\x00", 8) + std::string(120 * 72, '\0');
  EXPECT_NE(want.find(marginBand), std::string::npos);
  ASSERT_EQ(fake_->ConnectionCount(), 1u);
  EXPECT_TRUE(fake_->Connections()[0] == want);
}

TEST_F(PrintJobTest, EveryPageBetweenCutLinesGetsItsOwnHeaderMarginAndCut) {
  auto p = printerOnFake({.marginBottom = 1});
  ImageBuilder b;
  b.ink(60);  // rows 0..59
  b.cut();    // rows 60..68
  b.ink(1100);  // rows 69..1168: two bands
  b.cut();
  b.ink(70);
  int64_t p2 = 69, p3 = 69 + 1100 + 9;
  runJob(*p, *fake_, b.build());
  std::string want = pageBytes(b.content(0, 60), 1) + pageBytes(b.content(p2, p2 + 1100), 1) +
                     pageBytes(b.content(p3, p3 + 70), 1);
  ASSERT_EQ(fake_->ConnectionCount(), 1u);
  EXPECT_TRUE(fake_->Connections()[0] == want);
}

TEST_F(PrintJobTest, DrawerPrinterPrintsOnePageWithoutTheRepeatedBlock) {
  auto p = printerOnFake({.drawer = {0x1B, 0x70, 0x00, 0x19, 0xFA}});
  ImageBuilder b;
  b.ink(10).ink(12).ink(100);  // the block is rows 10..21
  b.cut();                     // not a page break on this printer
  b.ink(169);                  // rows 131..299
  b.repeat(10, 12);            // rows 300..311 repeat the block
  b.ink(88);                   // rows 312..399
  ASSERT_EQ(b.height(), 400);
  runJob(*p, *fake_, b.build());
  Bytes kept = b.content(0, 300);
  Bytes tail = b.content(312, 400);
  kept.insert(kept.end(), tail.begin(), tail.end());
  ASSERT_EQ(fake_->ConnectionCount(), 1u);
  EXPECT_TRUE(fake_->Connections()[0] == pageBytes(kept));
  // The job never opens the drawer itself.
  EXPECT_EQ(fake_->Connections()[0].find("\x1B\x70\x00\x19\xFA"), std::string::npos);
}

TEST_F(PrintJobTest, DateLineComesBetweenRasterAndMargin) {
  auto p = printerOnFake({.header = "", .printDateTime = true});
  ImageBuilder b;
  b.ink(20);
  runJob(*p, *fake_, b.build());
  std::string got = fake_->Connections().at(0);
  std::string raster = pageBytes(b.content(0, 20), 120, "");
  std::string rasterPart = raster.substr(0, 8 + 20 * kRowBytes);
  ASSERT_EQ(got.size(), raster.size() + 24);
  EXPECT_TRUE(got.substr(0, rasterPart.size()) == rasterPart);
  std::string date = got.substr(rasterPart.size(), 24);
  EXPECT_EQ(date.substr(0, 4), "\x0A\x1B\x61\x01");
  EXPECT_EQ(date.back(), '\x0A');
  for (size_t i : {8u, 11u, 14u, 17u, 20u}) EXPECT_TRUE(std::string("-- ::").find(date[i]) != std::string::npos);
  EXPECT_TRUE(got.substr(rasterPart.size() + 24) == raster.substr(rasterPart.size()));
}

TEST_F(PrintJobTest, AllWhiteImagePrintsNothingButIsStillSentToTelegram) {
  auto p = printerOnFake({.chatID = "  42, 7 "});
  ImageBuilder b;
  b.white(300);
  RasterImagePtr img = b.build();
  runJob(*p, *fake_, img);
  EXPECT_EQ(fake_->Connections(), std::vector<std::string>{""});
  ASSERT_TRUE(rec_.waitForCalls(1, kWait));
  auto calls = rec_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].chatID, "42, 7");
  ASSERT_NE(calls[0].img, nullptr);
  EXPECT_NE(calls[0].img, img);  // a snapshot, not the job's image
  EXPECT_EQ(calls[0].img->Height, 300);
}

TEST_F(PrintJobTest, TelegramCopyIsTheImageAsReceived) {
  // A narrow image gets a left margin when fitted; the copy must not.
  auto p = printerOnFake({.chatID = "42"});
  RasterImagePtr img = raster::NewRasterImage(512, 60);
  for (int64_t y = 0; y < 60; ++y) {
    for (int64_t x = 0; x < 512; x += 3) img->SetPixelBlack(x, y);
  }
  Bytes original = img->Content;
  runJob(*p, *fake_, img);
  ASSERT_TRUE(rec_.waitForCalls(1, kWait));
  RasterImagePtr copy = rec_.calls()[0].img;
  EXPECT_EQ(copy->Width, 512);
  EXPECT_TRUE(copy->Content == original);
  EXPECT_GT(fake_->Connections().at(0).size(), 0u);
}

TEST_F(PrintJobTest, NoTelegramCopyWithoutChatIDsOrPixels) {
  struct Case {
    const char* name;
    std::string chatID;
    int64_t width;
  };
  for (const Case& c : {Case{"blank chat ids", " \t ", 576}, Case{"width 0", "42", 0}}) {
    SCOPED_TRACE(c.name);
    auto fake = startFake();
    RecordingSender rec;
    auto p = makePrinter({.address = fake->Address(), .chatID = c.chatID}, rec);
    RasterImagePtr img = raster::NewRasterImage(c.width, 40);
    if (c.width > 0) {
      for (int64_t x = 0; x < 200; ++x) img->SetPixelBlack(x, 5);
    }
    runJob(*p, *fake, img);
    // The copy's thread would be started before the job returned.
    EXPECT_FALSE(rec.waitForCalls(1, 300ms));
    if (c.width == 0) {
      EXPECT_EQ(fake->Connections(), std::vector<std::string>{""});
    }
  }
}

TEST_F(PrintJobTest, NullImageDoesNothing) {
  auto p = printerOnFake({.chatID = "42"});
  runJob(*p, *fake_, nullptr);
  EXPECT_EQ(fake_->Connections(), std::vector<std::string>{""});
}

TEST_F(PrintJobTest, DroppedConnectionReprintsTheCurrentPageOnly) {
  RecordingSender rec;
  ImageBuilder b;
  b.ink(60);
  b.cut();
  // Page 2 is larger than every socket buffer between the job and the
  // printer, so the drop reaches the job while it is still writing page 2.
  const int64_t page2Rows = 160'000;
  b.ink(page2Rows);
  b.cut();
  b.ink(60);
  int64_t p2 = 69, p3 = 69 + page2Rows + 9;
  std::string page1 = pageBytes(b.content(0, 60));
  std::string page2 = pageBytes(b.content(p2, p2 + page2Rows));
  std::string page3 = pageBytes(b.content(p3, p3 + 60));

  const size_t dropAt = page1.size() + 100;
  auto fake = startFake({.dropAfterBytes = dropAt, .dropConnection = 1, .receiveBuffer = 4096});
  auto p = makePrinter({.address = fake->Address()}, rec);
  runJob(*p, *fake, b.build());
  std::vector<std::string> got = fake->Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == (page1 + page2).substr(0, dropAt));
  EXPECT_EQ(got[1].size(), page2.size() + page3.size());
  EXPECT_TRUE(got[1] == page2 + page3);
}

TEST_F(PrintJobTest, PageLostInSocketBuffersIsPrintedAgain) {
  // The printer takes page 1, then stops reading and resets a moment later.
  // Page 2 fits in the socket buffers, so its write finishes before the
  // reset; the job must still notice that the printer never took it.
  RecordingSender rec;
  ImageBuilder b;
  b.ink(60);
  b.cut();
  b.ink(60);
  std::string page1 = pageBytes(b.content(0, 60));
  std::string page2 = pageBytes(b.content(69, 129));
  auto fake = startFake({.dropAfterBytes = page1.size(),
                         .dropConnection = 1,
                         .holdBeforeReset = 300ms,
                         .receiveBuffer = 4096});
  auto p = makePrinter({.address = fake->Address()}, rec);
  runJob(*p, *fake, b.build());
  std::vector<std::string> got = fake->Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == page1);
  EXPECT_TRUE(got[1] == page2);
}

TEST_F(PrintJobTest, FailedFirstAttemptIsRetriedOnANewConnection) {
  RecordingSender rec;
  ImageBuilder b;
  b.ink(60);
  b.cut();
  b.ink(60);
  auto fake = startFake();
  auto p = makePrinter({.address = fake->Address()}, rec);
  Result<std::shared_ptr<net::Conn>> conn = p->DialRasterImage();
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Close();  // the connection handed in is already dead
  EXPECT_TRUE(p->PrintRasterImageWithConn(*conn, b.build()).ok());
  ASSERT_TRUE(fake->WaitForConnections(2, kWait));
  ASSERT_TRUE(fake->WaitForFinished(1, kWait));  // the job closes what it opened
  // Page 2 goes out on the connection that page 1's retry opened.
  std::vector<std::string> got = fake->Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "");
  EXPECT_TRUE(got[1] == pageBytes(b.content(0, 60)) + pageBytes(b.content(69, 129)));
}

TEST_F(PrintJobTest, RetryWritesTheBytesOfTheFirstAttempt) {
  // A 512-dot page on 576-dot paper is fitted once, to 544 dots with its
  // ink 32 dots to the right; the retry after a drop must not fit it again.
  RecordingSender rec;
  Bytes row(64, 0);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(0x80 >> (i % 8)) | (i % 3 == 0 ? 0x01 : 0);
  const int64_t rows = 300;
  RasterImagePtr img = raster::NewRasterImage(512, rows);
  Bytes fitted;  // 544 dots: 4 white bytes, then the row
  for (int64_t y = 0; y < rows; ++y) {
    std::copy(row.begin(), row.end(), img->Content.begin() + y * 64);
    fitted.insert(fitted.end(), 4, 0);
    fitted.insert(fitted.end(), row.begin(), row.end());
  }
  std::string want = pageBytes(fitted, 120, "Table", 68);

  const size_t dropAt = 5000;
  auto fake = startFake({.dropAfterBytes = dropAt, .dropConnection = 1, .receiveBuffer = 4096});
  auto p = makePrinter({.address = fake->Address()}, rec);
  runJob(*p, *fake, img);
  std::vector<std::string> got = fake->Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), want.size());
  EXPECT_TRUE(got[1] == want);
  EXPECT_TRUE(got[0] == want.substr(0, dropAt));
}

TEST_F(PrintJobTest, CopyIsATaskOfTheHooksRunnerAndItsFailureIsReported) {
  // Runs tasks on threads it joins, recording their names.
  class Runner final : public TaskRunner {
   public:
    Error Go(std::string name, std::function<void()> task) override {
      {
        std::scoped_lock lock(mu);
        names.push_back(name);
      }
      return threads.Go(std::move(name), std::move(task));
    }
    std::mutex mu;  // guards names
    std::vector<std::string> names;
    ThreadGroup threads;
  };
  Runner runner;
  std::mutex mu;  // guards failures
  std::condition_variable failed;
  std::vector<std::string> failures;
  auto fake = startFake();
  RecordingSender rec;
  auto bare = makePrinter({.address = fake->Address(), .chatID = "42"}, rec);
  auto p = bare->WithJobHooks({&runner, "kitchen", [&](const Error& err) {
                                 std::scoped_lock lock(mu);
                                 failures.push_back(err.message());
                                 failed.notify_all();
                               }});
  EXPECT_EQ(p->fields().TelegramChatID, "42");
  ImageBuilder b;
  b.ink(20);
  runJob(*p, *fake, b.build());
  EXPECT_TRUE(fake->Connections().at(0) == pageBytes(b.content(0, 20)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(failed.wait_for(lock, kWait, [&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"relay unavailable"});
  }
  runner.threads.Wait();
  {
    std::scoped_lock lock(runner.mu);
    EXPECT_EQ(runner.names, std::vector<std::string>{"telegram copy printer=kitchen"});
  }
  // The copy's sends go to the same runner.
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].tasks, &runner);
}

TEST_F(PrintJobTest, WithoutARunnerTheJobWaitsForItsCopy) {
  auto p = printerOnFake({.chatID = "42"});
  ImageBuilder b;
  b.ink(20);
  runJob(*p, *fake_, b.build());
  ASSERT_EQ(rec_.calls().size(), 1u);  // no wait: the job has joined its copy
  EXPECT_NE(rec_.calls()[0].tasks, nullptr);
}

TEST_F(PrintJobTest, PagesAreSkippedWhenThePrinterIsGoneForGood) {
  RecordingSender rec;
  ImageBuilder b;
  b.ink(60);
  b.cut();
  b.ink(60);
  auto before = startFake();  // where the job's first connection went
  auto gone = startFake({.mode = testsupport::FakeMode::kRefuse});
  auto p = makePrinter({.address = gone->Address(), .chatID = "42"}, rec);
  Result<std::shared_ptr<net::Conn>> conn = net::Dial(before->Address(), 1s);
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Close();
  auto start = net::Clock::now();
  EXPECT_TRUE(p->PrintRasterImageWithConn(*conn, b.build()).ok());
  // Page 1: one failed attempt, the pause and a whole reconnection window;
  // page 2: another window before it is skipped.
  EXPECT_GE(net::Clock::now() - start, 2 * p->timings().redialWindow + p->timings().retryPause);
  EXPECT_EQ(gone->ConnectionCount(), 0u);
  // The copy is sent although nothing was printed.
  EXPECT_TRUE(rec.waitForCalls(1, kWait));
}

TEST_F(PrintJobTest, PrintRasterImageFailsOnlyWhenItCannotConnect) {
  RecordingSender rec;
  auto refused = startFake({.mode = testsupport::FakeMode::kRefuse});
  auto p = makePrinter({.address = refused->Address(), .chatID = "42"}, rec);
  ImageBuilder b;
  b.ink(20);
  Error err = p->PrintRasterImage(b.build());
  EXPECT_EQ(err.message(), "dial tcp " + refused->Address() + ": connect: connection refused");
  EXPECT_FALSE(rec.waitForCalls(1, 300ms));  // nothing is sent when nothing was dialled

  auto fake = startFake();
  auto ok = makePrinter({.address = fake->Address()}, rec);
  EXPECT_TRUE(ok->PrintRasterImage(b.build()).ok());
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));  // closed by PrintRasterImage
  EXPECT_TRUE(fake->Connections().at(0) == pageBytes(b.content(0, 20)));
}

// A print job run as a background job: on a thread of its own, under the
// token of `source`, with the page outcomes it reports.
class StoppableJob {
 public:
  StoppableJob(const TCPPrinter& p, std::shared_ptr<net::Conn> conn, RasterImagePtr img, bool stopFirst = false) {
    if (stopFirst) source.RequestStop();
    JobObserver observer{.onPages = {}, .onPage = [this](size_t page, const Error& err) {
                           std::scoped_lock lock(mu_);
                           if (err.ok()) printed_.push_back(page);
                         }};
    result_ = std::async(std::launch::async, [this, &p, conn = std::move(conn), img = std::move(img), observer] {
      CancelScope scope(source.Token());
      return p.PrintRasterImageWithConnObserved(conn, img, observer);
    });
  }
  // The job's error once it has ended within `limit`; nullopt while it runs.
  std::optional<Error> EndedWithin(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::vector<size_t> printed() {
    std::scoped_lock lock(mu_);
    return printed_;
  }

  CancelSource source;

 private:
  std::mutex mu_;  // guards printed_
  std::vector<size_t> printed_;
  std::future<Error> result_;
};

// Three pages between cut lines.
RasterImagePtr threePages() {
  ImageBuilder b;
  b.ink(300).cut().ink(300).cut().ink(300);
  return b.build();
}

// A job of three pages on a printer that reads slowly, stopped while its
// first page is being written.
class PrintJobStop : public ::testing::Test {
 protected:
  void SetUp() override {
    crawling_ = startFake({.receiveBuffer = 4096, .readInterval = 1s});
    ASSERT_NE(crawling_, nullptr);
    p_ = makePrinter({.address = crawling_->Address()}, rec_);
    Result<std::shared_ptr<net::Conn>> conn = p_->DialRasterImage();
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
    job_.emplace(*p_, conn_, threePages());
    ASSERT_TRUE(crawling_->WaitForTotalBytes(1, kWait));  // the first page is being written
    job_->source.RequestStop();
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
  }

  std::unique_ptr<FakePrinter> crawling_;
  RecordingSender rec_;
  std::shared_ptr<TCPPrinter> p_;
  std::shared_ptr<net::Conn> conn_;
  std::optional<StoppableJob> job_;
};

// A stop lets the page being written go on; a cut then shuts its connection
// down, and the job reports how many pages it left.
TEST_F(PrintJobStop, LetsThePageGoOnAndACutEndsIt) {
  EXPECT_FALSE(job_->EndedWithin(500ms).has_value()) << "a stop ended the page being written";
  job_->source.Cut();
  std::optional<Error> err = job_->EndedWithin(kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "print cut off by stop");
  EXPECT_TRUE(err->Is(ErrorKind::kCancelled));
  EXPECT_EQ(job_->source.CutOff(), std::optional<int>(3));
  EXPECT_TRUE(job_->printed().empty());
  // No second attempt on a new connection.
  EXPECT_EQ(crawling_->ConnectionCount(), 1u);
}

// The page being written when the stop comes is printed; the next one does
// not begin.
TEST_F(PrintJobStop, EndsTheJobAfterThePageBeingWritten) {
  crawling_->Resume();
  std::optional<Error> err = job_->EndedWithin(kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrorKind::kCancelled));
  EXPECT_EQ(job_->printed(), std::vector<size_t>{0});
  EXPECT_EQ(job_->source.CutOff(), std::optional<int>(2));
}

// A stop ends the wait for a printer that is gone at once, instead of the
// reconnection window of minutes: in the pause between attempts (a printer
// that refuses) and in an attempt (a printer that does not answer, with a
// connect time-out far above the bound); a job stopped before it began
// sends no copy.
TEST_F(PrintJobTest, StopEndsAReconnectionAtOnce) {
  struct Case {
    const char* name;
    testsupport::FakeMode mode;
  };
  for (Case c : {Case{"refused", testsupport::FakeMode::kRefuse},
                 Case{"not answering", testsupport::FakeMode::kBlackhole}}) {
    SCOPED_TRACE(c.name);
    auto gone = startFake({.mode = c.mode});
    RecordingSender rec;
    TCPPrinter::Fields f;
    f.paperWidth = kWidth;
    f.cutCommand = {0x1D, 0x56, 0x01};
    f.HostPort = gone->Address();
    f.TelegramChatID = "42";
    Timings t = testsupport::ShortTimings();
    t.redialWindow = 10min;
    t.redialPause = 2s;
    t.connectTimeout = 10min;
    TCPPrinter p(f, t, rec.sender());
    StoppableJob job(p, nullptr, threePages());
    ASSERT_TRUE(rec.waitForCalls(1, kWait));  // the job has begun: its copy is out
    EXPECT_FALSE(job.EndedWithin(300ms).has_value());
    auto start = net::Clock::now();
    job.source.RequestStop();
    std::optional<Error> err = job.EndedWithin(kWait);
    ASSERT_TRUE(err.has_value());
    EXPECT_LT(net::Clock::now() - start, t.redialPause);
    EXPECT_TRUE(err->Is(ErrorKind::kCancelled));
    EXPECT_EQ(job.source.CutOff(), std::optional<int>(3));

    StoppableJob late(p, nullptr, threePages(), /*stopFirst=*/true);
    ASSERT_TRUE(late.EndedWithin(kWait).has_value());
    EXPECT_EQ(late.source.CutOff(), std::optional<int>(3));
    EXPECT_FALSE(rec.waitForCalls(2, 200ms));
  }
}

}  // namespace
}  // namespace varnel::printer
