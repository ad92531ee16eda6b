/*
 * Tests a TCP printer client against a loopback fake printer that can refuse, black-hole, stall,
 * drop or reset connections. It covers what Ping, OpenCashBox and PrintRaw put on the wire, and
 * how their errors read. It also drives safeWrite and Conn::WaitSent directly on a dialled
 * connection, checks connection addresses, and checks the redial loop. Each test starts its own
 * fake; most then wait on the fake's per-connection records before comparing the bytes it
 * captured. shortTimings shrinks write steps and deadlines so that stalls time out within a
 * second.
 */
#include "printer/tcp_printer.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "printer/tcp_printer_for_test.h"
#include "support/fake_printer.h"
#include "support/short_timings.h"

namespace varnel::printer {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMode;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using Bytes = std::vector<uint8_t>;

// Also used as the ceiling on measured durations, so a timeout that never fires fails the test
// instead of hanging it.
constexpr auto kWait = 10s;  // upper bound of every wait on the fake printer

// Short timings so that time-outs and retries take a fraction of a second.
// Write steps and deadlines short enough to see a stalled printer time out.
Timings shortTimings() {
  Timings t = testsupport::ShortTimings();
  // With 100 ms steps, the stall test that resumes the fake after five steps (500 ms) sees several
  // step timeouts before data flows again.
  t.writeStep = 100ms;
  // PrintRaw on a stalled fake must run at least these 500 ms before reporting a page-write
  // timeout.
  t.rawDeadline = 500ms;
  t.pageDeadline = 500ms;
  return t;
}

// On failure it records a non-fatal expectation with the start error and returns null.
std::unique_ptr<FakePrinter> startFake(FakePrinterOptions options = {}) {
  Result<std::unique_ptr<FakePrinter>> fake = FakePrinter::Start(std::move(options));
  EXPECT_TRUE(fake.has_value()) << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

// An empty drawer vector leaves the cash-drawer command empty; OpenCashBox then opens a connection
// that writes nothing.
std::shared_ptr<TCPPrinter> printerAt(std::string address, Bytes drawer = {}) {
  TCPPrinter::Fields f;
  f.HostPort = std::move(address);
  f.cutCommand = {0x1D, 0x56, 0x01};
  f.cashDrawerCommand = std::move(drawer);
  return std::make_shared<TCPPrinter>(std::move(f), shortTimings());
}

// Data large enough that a printer which stops reading makes the writer
// wait: it exceeds every socket buffer between the two ends.
Bytes bigData() {
  // 16 << 20 is 16 MiB. Each byte is (i*7 + i/251) mod 256; for example, i = 251 gives (1757 + 1)
  // mod 256 = 222. A byte sent twice or dropped therefore shifts the sequence, and the
  // byte-for-byte comparisons catch it.
  Bytes data(16 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Truncates to whole milliseconds, so a check such as took >= 450ms holds only once 450 full
// milliseconds have passed.
std::chrono::milliseconds since(net::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
}

TEST(TCPPrinter, RefusedConnectionFailsAtOnceWithTheDialError) {
  auto fake = startFake({.mode = FakeMode::kRefuse});
  auto p = printerAt(fake->Address());
  // A refusal is answered at once, so it never turns into a connect time-out.
  Error err = p->Ping();
  // The message keeps the dialled address and the connect cause, and the error is a network error,
  // not a timeout.
  EXPECT_EQ(err.message(), "dial tcp " + fake->Address() + ": connect: connection refused");
  EXPECT_TRUE(err.Is(ErrorKind::kNetwork));
  EXPECT_FALSE(err.Is(ErrorKind::kTimeout));
  // The refusing fake never accepts, so no connection is recorded.
  EXPECT_EQ(fake->ConnectionCount(), 0u);
}

TEST(TCPPrinter, UnansweredConnectionTimesOut) {
  // The fake's backlog is full, so the kernel drops our SYNs unanswered.
  auto fake = startFake({.mode = FakeMode::kBlackhole});
  auto p = printerAt(fake->Address());
  auto start = net::Clock::now();
  Error err = p->Ping();
  auto took = since(start);
  EXPECT_EQ(err.message(), "dial tcp " + fake->Address() + ": i/o timeout");
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout));
  // The dial gives up only after waiting out the whole connect timeout.
  EXPECT_GE(took, p->timings().connectTimeout);
  EXPECT_LT(took, kWait);
}

TEST(TCPPrinter, AddressProblemsFailWithoutWaiting) {
  struct Case {
    const char* address;
    const char* message;
    ErrorKind kind;
  };
  // The empty address fails as a closed connection rather than a dial error; the other three fail
  // on parsing before any connect is tried.
  const Case cases[] = {
      {"", "use of closed network connection", ErrorKind::kClosed},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address", ErrorKind::kNetwork},
      {"[::1]", "dial tcp: address [::1]: missing port in address", ErrorKind::kNetwork},
      {"::1:9100", "dial tcp: address ::1:9100: too many colons in address", ErrorKind::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto p = printerAt(c.address);
    // All four entry points, including the bare dial reached through the test accessor, must
    // report the same message and kind.
    for (Error err : {p->Ping(), p->OpenCashBox(), p->PrintRaw(Bytes{1}), TCPPrinterForTest::dial(*p).error()}) {
      EXPECT_EQ(err.message(), c.message);
      EXPECT_TRUE(err.Is(c.kind));
    }
  }
}

TEST(TCPPrinter, PingConnectsAndWritesNothing) {
  auto fake = startFake();
  auto p = printerAt(fake->Address());
  EXPECT_TRUE(p->Ping().ok());
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  // Ping leaves exactly one recorded connection, carrying no bytes.
  EXPECT_EQ(fake->Connections(), std::vector<std::string>{""});
}

TEST(TCPPrinter, OpenCashBoxSendsTheDrawerBytesOnOneConnection) {
  auto fake = startFake();
  auto p = printerAt(fake->Address(), {0x1B, 0x70, 0x00, 0x19, 0xFA});
  EXPECT_TRUE(p->OpenCashBox().ok());
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  // The drawer bytes arrive verbatim, and only they, on a single connection.
  EXPECT_EQ(fake->Connections(), std::vector<std::string>{std::string("\x1B\x70\x00\x19\xFA", 5)});

  auto noDrawer = printerAt(fake->Address());
  EXPECT_TRUE(noDrawer->OpenCashBox().ok());
  ASSERT_TRUE(fake->WaitForFinished(1, kWait));
  // The second printer has no drawer command, so its connection (index 1) carries nothing.
  EXPECT_EQ(fake->Connections().at(1), "");
}

TEST(TCPPrinter, PrintRawSendsDataUnchanged) {
  auto fake = startFake();
  auto p = printerAt(fake->Address());
  Bytes data = bigData();
  // A 1 MiB prefix of the patterned data.
  data.resize(1 << 20);
  EXPECT_TRUE(p->PrintRaw(data).ok());
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  ASSERT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_TRUE(fake->Connections()[0] == asString(data));
}

TEST(TCPPrinter, PrintRawOfNothingDoesNotConnect) {
  auto fake = startFake();
  auto p = printerAt(fake->Address());
  Error err = p->PrintRaw(Bytes{});
  EXPECT_EQ(err.message(), "no data to print");
  // Empty data fails before dialling: no connection appears within 200 ms.
  EXPECT_FALSE(fake->WaitForConnections(1, 200ms));
}

TEST(TCPPrinter, PrintRawReportsADroppedConnection) {
  // The fake reads 1000 bytes and then drops; its small receive buffer makes the writer notice
  // while data is still pending.
  auto fake = startFake({.dropAfterBytes = 1000, .receiveBuffer = 4096});
  auto p = printerAt(fake->Address());
  Error err = p->PrintRaw(bigData());
  ASSERT_FALSE(err.ok());
  // The local ephemeral port is not known in advance, so only the prefix and the remote half are
  // checked.
  const std::string prefix = "failed to write data to printer: write tcp 127.0.0.1:";
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
  EXPECT_NE(err.message().find("->" + fake->Address() + ": "), std::string::npos) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kNetwork));
  EXPECT_FALSE(err.Is(ErrorKind::kTimeout));
  // The fake recorded exactly the 1000 bytes it read before dropping.
  EXPECT_EQ(fake->Connections().at(0).size(), 1000u);
}

TEST(TCPPrinter, PrintRawGivesUpOnAStalledPrinter) {
  auto fake = startFake({.mode = FakeMode::kStall, .receiveBuffer = 4096});
  auto p = printerAt(fake->Address());
  auto start = net::Clock::now();
  // 16 MiB cannot fit in the socket buffers of a fake that stops reading, so the write blocks
  // until the 500 ms raw deadline passes.
  Error err = p->PrintRaw(bigData());
  EXPECT_EQ(err.message(), "failed to write data to printer: page write timed out");
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout));
  EXPECT_GE(since(start), p->timings().rawDeadline);
}

// A program small enough to sit whole in the socket buffers is written at
// once; it counts as printed only once the printer has taken all of it.
TEST(TCPPrinter, PrintRawWaitsUntilThePrinterHasTakenEverything) {
  struct Case {
    const char* name;
    FakePrinterOptions options;
    const char* wantEnd;  // end of the error message
    ErrorKind kind;
  };
  const Case cases[] = {
      {"reset after the first bytes", {.dropAfterBytes = 1000, .holdBeforeReset = 200ms, .receiveBuffer = 4096},
       ": connection reset by peer", ErrorKind::kNetwork},
      {"stops reading", {.mode = FakeMode::kStall, .receiveBuffer = 4096}, "page write timed out", ErrorKind::kTimeout},
  };
  // 20 000 bytes fit in the buffers, so the write itself succeeds; the failure has to come from
  // waiting for the printer to take them.
  Bytes data(20'000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = startFake(c.options);
    auto p = printerAt(fake->Address());
    Error err = p->PrintRaw(data);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind("failed to write data to printer: ", 0), 0u) << err.message();
    EXPECT_TRUE(err.message().ends_with(c.wantEnd)) << err.message();
    EXPECT_TRUE(err.Is(c.kind)) << err.message();
    // The fake took fewer bytes than were written, so the error was reported while data was still
    // unread.
    EXPECT_LT(fake->TotalBytes(), data.size());
  }
}

// A connection to a fake printer, dialled directly.
std::shared_ptr<net::Conn> connectTo(const FakePrinter& fake) {
  Result<std::shared_ptr<net::Conn>> conn = net::Dial(fake.Address(), 1s);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return conn ? *conn : nullptr;
}

TEST(SafeWrite, WaitsOutAStallWithoutSendingAnyByteTwice) {
  auto fake = startFake({.mode = FakeMode::kStall, .receiveBuffer = 4096});
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  Bytes data = bigData();
  Timings t = shortTimings();
  // Several write steps time out before the printer takes data again.
  std::thread resume([&] {
    // Five write steps of 100 ms each pass before the fake reads again.
    std::this_thread::sleep_for(5 * t.writeStep);
    fake->Resume();
  });
  // The 10 s deadline is far beyond the stall, so success shows that safeWrite carries on after
  // step timeouts.
  Error err = safeWrite(*conn, data, net::Clock::now() + 10s, t);
  resume.join();
  EXPECT_TRUE(err.ok()) << err.message();
  (void)conn->Close();
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  // Full equality proves that no byte was repeated or lost across the timed-out steps.
  EXPECT_TRUE(fake->Connections()[0] == asString(data));
}

TEST(SafeWrite, StalledPrinterTimesOutJustAfterTheDeadline) {
  auto fake = startFake({.mode = FakeMode::kStall, .receiveBuffer = 4096});
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  Bytes data = bigData();
  Timings t = shortTimings();
  auto start = net::Clock::now();
  // 450 ms is deliberately not a multiple of the 100 ms write step.
  Error err = safeWrite(*conn, data, start + 450ms, t);
  auto took = since(start);
  EXPECT_EQ(err.message(), "page write timed out");
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout));
  // It gives up at the first check after the deadline: after the pause that
  // follows the last step, which never runs past the deadline.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, kWait);

  // What reached the printer is a prefix of the data: nothing repeated.
  (void)conn->Close();
  fake->Resume();
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  std::string got = fake->Connections()[0];
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), data.size());
  // The captured bytes must be an exact prefix of the data, so nothing retried was sent twice.
  EXPECT_TRUE(got == asString(data).substr(0, got.size()));
}

TEST(SafeWrite, PassedDeadlineWritesNothing) {
  auto fake = startFake();
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  // A deadline already passed means no byte is written; the fake's connection stays empty (checked
  // below).
  Error err = safeWrite(*conn, Bytes{1, 2, 3}, net::Clock::now() - 1ms, shortTimings());
  EXPECT_EQ(err.message(), "page write timed out");
  // Empty data writes nothing and succeeds even then.
  EXPECT_TRUE(safeWrite(*conn, Bytes{}, net::Clock::now() - 1ms, shortTimings()).ok());
  (void)conn->Close();
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  EXPECT_EQ(fake->Connections()[0], "");
}

TEST(SafeWrite, NoDeadlineWritesEverything) {
  auto fake = startFake();
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  // A default time point means no deadline, so both bytes are written.
  EXPECT_TRUE(safeWrite(*conn, Bytes{'a', 'b'}, net::TimePoint{}, shortTimings()).ok());
  (void)conn->Close();
  ASSERT_TRUE(fake->WaitForFinished(0, kWait));
  EXPECT_EQ(fake->Connections()[0], "ab");
}

TEST(SafeWrite, ClosedConnectionFailsAtOnce) {
  auto fake = startFake();
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_TRUE(conn->Close().ok());  // idempotent
  Error err = safeWrite(*conn, Bytes{1}, net::Clock::now() + 1s, shortTimings());
  EXPECT_TRUE(err.Is(ErrorKind::kClosed));
  net::Conn::WriteResult res = conn->Write(Bytes{1});
  // After close, a direct Write reports zero bytes written, and its error names both ends of the
  // connection.
  EXPECT_EQ(res.written, 0u);
  EXPECT_EQ(res.err.message(),
            "write tcp " + conn->LocalAddr() + "->" + fake->Address() + ": use of closed network connection");
}

TEST(Conn, WaitSentEndsWhenThePrinterHasTakenEverything) {
  // A stalled printer leaves written bytes in the socket buffers: the wait
  // times out, and ends once the printer reads again.
  auto fake = startFake({.mode = FakeMode::kStall, .receiveBuffer = 4096});
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  Bytes data(20'000, 'x');
  // The 20 000 bytes fit in the buffers, so this returns ok even though the fake is stalled;
  // WaitSent then times out after 300 ms.
  ASSERT_TRUE(safeWrite(*conn, data, net::Clock::now() + 5s, shortTimings()).ok());
  auto start = net::Clock::now();
  Error err = conn->WaitSent(start + 300ms);
  EXPECT_GE(since(start), 300ms);
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err.message();
  EXPECT_EQ(err.message(), "write tcp " + conn->LocalAddr() + "->" + fake->Address() + ": i/o timeout");
  fake->Resume();
  // Once the fake reads again, the wait ends and the fake holds all 20 000 bytes.
  EXPECT_TRUE(conn->WaitSent(net::Clock::now() + kWait).ok());
  EXPECT_EQ(fake->TotalBytes(), data.size());

  // A reset before the bytes were taken fails the wait, however often asked.
  auto dropping = startFake({.dropAfterBytes = 1000, .holdBeforeReset = 200ms, .receiveBuffer = 4096});
  auto c2 = connectTo(*dropping);
  ASSERT_NE(c2, nullptr);
  // The data is buffered before the reset arrives, so the write succeeds and only WaitSent sees
  // the reset.
  ASSERT_TRUE(safeWrite(*c2, data, net::Clock::now() + 5s, shortTimings()).ok());
  for (int i = 0; i < 2; ++i) {
    // Both calls return the reset, so the failure is kept rather than consumed by the first wait.
    Error reset = c2->WaitSent(net::Clock::now() + kWait);
    EXPECT_TRUE(reset.Is(ErrorKind::kNetwork) && !reset.Is(ErrorKind::kTimeout)) << reset.message();
    EXPECT_NE(reset.message().find(": connection reset by peer"), std::string::npos) << reset.message();
  }
  (void)c2->Close();
  // Once the connection is closed, even a wait with no deadline reports closed.
  EXPECT_TRUE(c2->WaitSent(net::TimePoint{}).Is(ErrorKind::kClosed));
}

TEST(Conn, AddressesAreIPAndPort) {
  auto fake = startFake();
  auto conn = connectTo(*fake);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->RemoteAddr(), fake->Address());
  EXPECT_EQ(conn->LocalAddr().rfind("127.0.0.1:", 0), 0u) << conn->LocalAddr();
  // The local side is loopback with a real ephemeral port, never port 0.
  EXPECT_NE(conn->LocalAddr(), "127.0.0.1:0");
}

TEST(RedialWithin, ConnectsOnceThePrinterComesUp) {
  const auto upAfter = 700ms;
  auto fake = startFake({.upAfter = upAfter});
  auto p = printerAt(fake->Address());
  auto start = net::Clock::now();
  // The redial loop keeps trying for up to 5 s while the fake is still down.
  Result<std::shared_ptr<net::Conn>> conn = TCPPrinterForTest::redialWithin(*p, 5s);
  auto took = since(start);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_GE(took + 50ms, upAfter);  // the fake's own clock started a little earlier
  // The first attempt after the printer came up succeeds.
  EXPECT_LT(took, upAfter + p->timings().redialPause + p->timings().connectTimeout + 3s);
  ASSERT_TRUE(fake->WaitForConnections(1, kWait));
  // Attempts made before the fake came up left no connection; only the successful one counts.
  EXPECT_EQ(fake->ConnectionCount(), 1u);
}

TEST(RedialWithin, GivesUpWithTheLastErrorAfterTheWindow) {
  struct Case {
    const char* name;
    bool refuse;  // a refusing printer; otherwise an empty address
  };
  for (Case c : {Case{"refused", true}, Case{"empty address", false}}) {
    SCOPED_TRACE(c.name);
    // Both cases start a refusing fake, but the empty-address case never dials it.
    auto fake = startFake({.mode = FakeMode::kRefuse});
    auto p = printerAt(c.refuse ? fake->Address() : "");
    auto start = net::Clock::now();
    Result<std::shared_ptr<net::Conn>> conn = TCPPrinterForTest::redialWithin(*p, 400ms);
    ASSERT_FALSE(conn.has_value());
    EXPECT_GE(since(start), 400ms);
    // The error returned is the last attempt's: a network error for the refusal, and a closed
    // error for the empty address.
    EXPECT_TRUE(conn.error().Is(c.refuse ? ErrorKind::kNetwork : ErrorKind::kClosed)) << conn.error().message();
  }
}

}  // namespace
}  // namespace varnel::printer
