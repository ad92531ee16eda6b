// The HTTPS listener beside the plain one: the same routes give the same
// replies and the same printer bytes over both; clients that do not speak
// TLS, or stall in the handshake, are closed within the time limit without
// disturbing either listener; the run log names the certificate, and a
// certificate or address that cannot work leaves only HTTPS off.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "routes/routes.h"
#include "service/service.h"
#include "service/tls_settings.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace varnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::FakePrinter;
using ::testing::HasSubstr;

// Bounds every wait in this file: for listening, finished printer jobs, relay requests and log
// lines, and for raw clients expected to be closed at once.
constexpr auto kWait = 10s;
// Short, so the stalled handshakes below are cut off quickly.
constexpr auto kStall = 1500ms;

// Wraps an ePOS-Print fragment in a SOAP envelope and an epos-print element; `inner` is inserted
// as is, with no escaping.
std::string soap(const std::string& inner) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" + inner +
         "</epos-print></s:Body></s:Envelope>";
}

// A 512-dot receipt of `rows` rows with some ink, as an ePOS-Print image.
std::string receiptDocument(int rows) {
  // Each row is 64 bytes, one bit per dot, so 64 × 8 = 512 dots matches the image width; rows
  // start blank.
  std::string raster(64 * rows, '\0');
  for (int y = 0; y < rows; y += 2) {
    // Only even rows get ink. In row y the inked bytes start at 2 + y % 7 and repeat every 9 bytes
    // below 60, so row 0 has bytes 2, 11, 20 … 56 and row 2 starts at 4, so the rows differ.
    for (int x = 2 + y % 7; x < 60; x += 9) raster[64 * y + x] = '\x3C';
  }
  // encoded_size gives the room needed, and encode returns the length written, which the resize
  // keeps.
  std::string b64(boost::beast::detail::base64::encoded_size(raster.size()), '\0');
  b64.resize(boost::beast::detail::base64::encode(b64.data(), raster.data(), raster.size()));
  // height is `rows`, so width × height / 8 equals raster.size().
  return soap(fmt::format("<image width=\"512\" height=\"{}\" color=\"color_1\" mode=\"mono\">{}</image>"
                          "<cut type=\"feed\"/>",
                          rows, b64));
}

// Per test, SetUp starts two fake printers and the relay, StartService builds and starts the
// service, and TearDown destroys the service while the printers and relay are still up.
class TLSListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loops over pointers to the members so that each member gets its own printer; a failed start
    // ends SetUp, and gtest then skips the test body.
    for (auto* p : {&kitchen_, &labels_}) {
      auto started = FakePrinter::Start({});
      ASSERT_TRUE(started) << started.error().message();
      *p = std::move(*started);
    }
    auto relay = fake::FakeRelay::StartNamedInEnvironment();
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
  }

  // Drops the service first so that it stops while the printers and relay it talks to are still
  // alive.
  void TearDown() override { service_.reset(); }

  // Starts the service with both listeners on loopback. Returns false when
  // the HTTPS listener is not listening.
  bool StartService(TLSSettings tls = {.addr = "127.0.0.1:0"}) {
    // Rewritten on every call. "drawer" shares the kitchen printer's address, so drawer pulses
    // land on kitchen_; xp-236b goes to labels_.
    std::ofstream(dir_ / "config.json") << fmt::format(
        R"({{"kitchen":{{"address":"{}"}},"drawer":{{"address":"{}","cash_drawer_command":"1b700019fa"}},)"
        R"("xp-236b":{{"address":"{}"}}}})",
        kitchen_->Address(), kitchen_->Address(), labels_->Address());
    // stallTimeout is kStall, which bounds how long an unfinished handshake may hold a connection
    // in the tests below.
    service_ = std::make_unique<Service>(ServiceOptions{.listenHost = "127.0.0.1",
                                                        .listenPort = 0,
                                                        .routes = routes::NewRouter,
                                                        .tls = std::move(tls),
                                                        .stallTimeout = kStall});
    // The same run-log path is used on every start, so a Stop and Start on one Service adds to the
    // one log, and the restart test depends on that.
    service_->Start((dir_ / "config.json").string(), (dir_ / "run.log").string());
    // If the plain listener never comes up, the failure is recorded but the call goes on with port
    // 0.
    auto port = service_->WaitListening(kWait);
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    // The TLS port is left at 0 when HTTPS never starts listening; the return value reports only
    // this.
    auto tlsPort = service_->WaitTLSListening(kWait);
    tlsPort_ = tlsPort.value_or(0);
    // The service writes its certificate under tls/ in the data directory; HTTPS clients trust
    // exactly that file, which is empty when it can't be read.
    trust_ = file::ReadFile((dir_ / "tls" / "cert.pem").string()).value_or("");
    return tlsPort.has_value();
  }

  // Sends the same request to either listener; over TLS, the server must present a certificate
  // that chains to trust_.
  Result<testing::HttpReply> Do(bool tls, const std::string& method, const std::string& target,
                                const std::string& body = "",
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    if (tls) return testing::HttpsDo(tlsPort_, trust_, method, target, body, headers);
    return testing::HttpDo(port_, method, target, body, headers);
  }

  // Reads the run log, or gives an empty string if reading fails.
  std::string LogText() { return service_->Log().ReadAll().value_or(""); }

  testsupport::TempDir dir_{"varnel-tls-listener-"};
  std::unique_ptr<FakePrinter> kitchen_, labels_;
  std::unique_ptr<fake::FakeRelay> relay_;
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  std::string trust_;  // the service's own certificate
};

TEST_F(TLSListener, TillRoutesGiveTheSameRepliesAndPrinterBytesOverHTTPS) {
  ASSERT_TRUE(StartService()) << LogText();
  // Where a case's request should come out, so that the bytes from the HTTP run and the HTTPS run
  // can be compared.
  enum Sink { kNone, kKitchen, kLabels, kRelay };
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Sink sink;
  };
  const std::string epos = "/kitchen/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000";
  const Case cases[] = {
      {"receipt", "POST", epos, receiptDocument(48), {{"Content-Type", "text/plain;charset=UTF-8"}}, kKitchen},
      {"drawer pulse", "POST", "/drawer/cgi-bin/epos/service.cgi", soap("<pulse drawer=\"drawer_1\"/>"), {}, kKitchen},
      {"test print", "POST", epos, soap("<text>Test print</text><cut/>"), {}, kKitchen},
      {"preflight", "OPTIONS", epos, "", {{"Origin", "https://till.example"}}, kNone},
      {"wrong method", "GET", epos, "", {}, kNone},
      {"printer not found", "POST", "/nowhere/cgi-bin/epos/service.cgi", soap("<pulse/>"), {}, kNone},
      {"unsupported command", "POST", epos, "", {}, kNone},
      {"telegram route", "POST", "/telegram/555/cgi-bin/epos/service.cgi", soap("<text>Test print</text>"), {},
       kRelay},
      {"price labels", "POST", "/tspl/label01", R"([{"name":"Milk","barcode":"6901234567892","price":2.5}])",
       {{"Content-Type", "application/json"}}, kLabels},
      {"order labels reply", "POST", "/tspl/label02", R"([{"tracking_number":"A-1","page":"1/1"}])", {}, kNone},
      {"bad labels", "POST", "/tspl/label01", "{}", {}, kNone},
      {"ping", "GET", "/ping", "", {}, kNone},
      {"not found", "GET", "/nothing/here", "", {}, kNone},
      {"redirect", "GET", "/kitchen//cgi-bin/epos/service.cgi", "", {}, kNone},
  };
  // Each case runs over HTTP and then HTTPS, one request at a time, and only then are the two
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by the bool tls: [0] holds the plain run and [1] the HTTPS run.
    std::optional<testing::HttpReply> replies[2];
    std::string sent[2];
    for (bool tls : {false, true}) {
      // Counts the sink's connections or requests before sending; the test takes the entry at
      // index `before` to be this request's, because nothing else reaches that sink in between.
      size_t before = c.sink == kKitchen   ? kitchen_->ConnectionCount()
                      : c.sink == kLabels  ? labels_->ConnectionCount()
                      : c.sink == kRelay   ? relay_->RequestCount()
                                           : 0;
      auto reply = Do(tls, c.method, c.target, c.body, c.headers);
      ASSERT_TRUE(reply) << (tls ? "https: " : "http: ") << reply.error().message();
      replies[tls] = std::move(*reply);
      if (c.sink == kKitchen || c.sink == kLabels) {
        FakePrinter& p = c.sink == kKitchen ? *kitchen_ : *labels_;
        // Waits for that connection to close, so its bytes are complete before they are read.
        ASSERT_TRUE(p.WaitForFinished(before, kWait));
        sent[tls] = p.Connections().at(before);
      } else if (c.sink == kRelay) {
        ASSERT_TRUE(relay_->WaitForRequests(before + 1, kWait));
        const std::vector<fake::RelayRequest> requests = relay_->Requests();
        // From the relay's multipart request, only parts with a filename count; if there are
        // several, the last one wins.
        for (const auto& part : requests.at(before).parts) {
          if (part.hasFilename) sent[tls] = part.content;
        }
      }
    }
    EXPECT_EQ(replies[1]->status, replies[0]->status);
    EXPECT_EQ(replies[1]->header.Fields(), replies[0]->header.Fields());
    EXPECT_EQ(replies[1]->body, replies[0]->body);
    // Requiring the plain run to have sent something keeps two empty outputs from passing as
    // equal.
    if (c.sink != kNone) {
      EXPECT_FALSE(sent[0].empty());
      EXPECT_EQ(sent[1], sent[0]) << "bytes sent differ";
    }
  }
  // The replies above are the handlers' own, not a generic answer.
  EXPECT_TRUE(testsupport::WaitForText([&] { return LogText(); },
                                       "INFO: epos image printed asynchronously: printer=kitchen", 2, kWait));
}

TEST_F(TLSListener, KeepAliveRequestsShareOneHandshake) {
  ASSERT_TRUE(StartService()) << LogText();
  // One TLS connection and one handshake, reused by all three requests below.
  auto conn = testing::HttpConnection::DialTLS(tlsPort_, trust_);
  ASSERT_TRUE(conn) << conn.error().message();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto reply = conn->Do("POST", "/kitchen/cgi-bin/epos/service.cgi", receiptDocument(8));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
  }
  // Each receipt reaches the printer on a new connection; waiting for index 2 means all three have
  // finished.
  ASSERT_TRUE(kitchen_->WaitForFinished(2, kWait));
  // The same document sent on one connection gives the same printer bytes for the first and the
  // third request.
  EXPECT_EQ(kitchen_->Connections()[0], kitchen_->Connections()[2]);
}

// A raw TCP client of the TLS port: sends what it is given, then reads and
// drops whatever comes back until the server closes the connection.
class RawClient {
 public:
  // Connects synchronously; a failure is recorded but does not stop the test.
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Blocks until all the bytes are written.
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // How long until the server closed the connection, or nullopt when it
  // is still open after `limit`.
  std::optional<std::chrono::milliseconds> ClosedWithin(std::chrono::milliseconds limit) {
    // Time is counted from this call, not from the connect, so a client connected earlier has
    // already used part of its wait.
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> closedAfter;
    // Re-arms itself after each successful read, so anything the server sends is drained. The
    // first error, including end of stream, records the elapsed time and stops reading.
    std::function<void()> readMore = [&] {
      socket_.async_read_some(asio::buffer(buf_), [&](boost::system::error_code ec, size_t) {
        if (!ec) return readMore();
        closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      });
    };
    readMore();
    // Returns when the limit passes or when no work is left, which is as soon as the read fails.
    ioc_.run_for(limit);
    return closedAfter;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  char buf_[4096];
};

TEST_F(TLSListener, NonTLSAndStalledClientsAreClosedWhileBothListenersServe) {
  ASSERT_TRUE(StartService()) << LogText();
  // Many clients that never finish a handshake: each holds a connection,
  // none may hold up the I/O threads or the other listener.
  std::vector<std::unique_ptr<RawClient>> stalled;
  // 40 clients: the even ones send nothing, and the odd ones send only a record header, so the
  // server waits for a body that never comes.
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawClient>(tlsPort_));
    if (i % 2 == 1) stalled.back()->Send(std::string("\x16\x03\x01\x02\x00", 5));  // a record header, no more
  }
  // Each listener must answer within kStall, before any stalled handshake could have timed out,
  // which shows that the stalled clients are not blocking it.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto start = std::chrono::steady_clock::now();
    auto reply = Do(tls, "GET", "/ping");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "pong");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStall) << "served only after the stalled handshakes ended";
  }

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Bytes that can't begin a TLS handshake; each connection must be closed in less than kStall,
  // meaning refused rather than left to time out.
  const Case cases[] = {
      {"plain HTTP request", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"garbage", std::string("\x00\xff garbage \r\n\r\n", 16)},
      {"TLS record of another type", std::string("\x17\x03\x03\x00\x05hello", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(tlsPort_);
    client.Send(c.bytes);
    auto closed = client.ClosedWithin(kWait);
    ASSERT_TRUE(closed.has_value());
    EXPECT_LT(*closed, kStall) << "refused at once, not left to time out";
  }
  for (auto& client : stalled) {
    // Allows kStall plus 5 s, counted from now; the stall limit has been running since each client
    // connected.
    auto closed = client->ClosedWithin(kStall + 5s);
    ASSERT_TRUE(closed.has_value()) << "a stalled handshake was never closed";
  }
  // Both listeners still serve.
  for (bool tls : {false, true}) {
    auto reply = Do(tls, "GET", "/ping");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "pong");
  }
}

TEST_F(TLSListener, ConfigurationRoutesKeepTheLocalRuleWithHTTPSOrigins) {
  ASSERT_TRUE(StartService()) << LogText();
  // The TLS listener's own host and port. The cases show that matching is on host and port: an
  // http origin naming the TLS port passes, and an https origin naming the plain port is refused.
  const std::string self = fmt::format("127.0.0.1:{}", tlsPort_);
  struct Case {
    const char* name;
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"same https origin", "https://" + self, 200},
      {"http origin of the same host and port", "http://" + self, 200},
      {"https origin on the plain port", fmt::format("https://127.0.0.1:{}", port_), 403},
      {"foreign origin", "https://evil.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = testing::HttpsDo(tlsPort_, trust_, "GET", "/api/config", "", {{"Origin", c.origin}});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
  }
}

TEST_F(TLSListener, RunLogNamesTheCertificateAndKeepsItAcrossRestarts) {
  ASSERT_TRUE(StartService()) << LogText();
  const std::string certPath = (dir_ / "tls" / "cert.pem").string();
  std::string log = LogText();
  // In a fresh temp dir there is no certificate, so the first start makes one and logs that.
  EXPECT_THAT(log, HasSubstr(fmt::format("INFO: TLS certificate made: {} (no certificate yet)\n", certPath)));
  // The log line shows the configured address with port 0, not the bound port.
  EXPECT_THAT(log, HasSubstr("INFO: HTTPS listening on 127.0.0.1:0\n"));
  size_t at = log.find(fmt::format("INFO: TLS certificate: {} sha256=", certPath));
  ASSERT_NE(at, std::string::npos) << log;
  // The certificate line without its newline, so it can be looked for again after the restart.
  std::string line = log.substr(at, log.find('\n', at) - at);
  // 32 colon-separated pairs of uppercase hex digits, the 32 bytes of a SHA-256 digest; the names
  // start with localhost and include 127.0.0.1.
  EXPECT_THAT(line, ::testing::MatchesRegex(".* sha256=([0-9A-F]{2}:){31}[0-9A-F]{2} names=localhost,.*127\\.0\\.0\\.1.*"));

  // Restarts the same Service object with the same config and log paths, so the certificate under
  // tls/ is still on disk.
  service_->Stop();
  service_->Start((dir_ / "config.json").string(), (dir_ / "run.log").string());
  ASSERT_TRUE(service_->WaitTLSListening(kWait).has_value());
  log = LogText();
  // Only the part of the log after the stop is searched: no new certificate is made, and the same
  // fingerprint line appears again.
  EXPECT_EQ(log.find("TLS certificate made", log.find("varnel stopping")), std::string::npos) << log;
  EXPECT_NE(log.find(line, log.find("varnel stopping")), std::string::npos) << "same certificate after restart";
}

TEST_F(TLSListener, SettingsThatCannotWorkLeaveOnlyHTTPSOff) {
  // A port taken by someone else.
  asio::io_context ioc;
  // Binds an acceptor to a free loopback port and holds it for the whole test, so HTTPS can't bind
  // there.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string takenAddr = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  const std::string missing = (dir_ / "missing.pem").string();
  struct Case {
    const char* name;
    TLSSettings settings;
    std::string wantLine;
  };
  const Case cases[] = {
      {"off", {.addr = "off"}, "INFO: HTTPS listener off: VARNEL_TLS_ADDR=off\n"},
      {"bad address", {.addr = "localhost:8443"},
       "ERROR: HTTPS listener off: VARNEL_TLS_ADDR \"localhost:8443\": the host must be an IP address\n"},
      {"only the certificate", {.addr = "127.0.0.1:0", .certFile = missing},
       "ERROR: HTTPS listener off: TLS certificate: VARNEL_TLS_CERT is set but VARNEL_TLS_KEY is not: set both or "
       "neither\n"},
      {"unreadable files", {.addr = "127.0.0.1:0", .certFile = missing, .keyFile = missing},
       fmt::format("ERROR: HTTPS listener off: TLS certificate: VARNEL_TLS_CERT: open {}: no such file or directory\n",
                   missing)},
      {"port in use", {.addr = takenAddr},
       fmt::format("ERROR: HTTPS listen failed: listen tcp {}: bind: address already in use\n", takenAddr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh run log, so the expected line is looked for only among its own lines.
    std::filesystem::remove(dir_ / "run.log");
    // StartService replaces the previous service, then waits up to kWait for an HTTPS listener
    // that must never come up.
    EXPECT_FALSE(StartService(c.settings));
    EXPECT_TRUE(testsupport::WaitForText([&] { return LogText(); }, c.wantLine, 1, kWait)) << LogText();
    // With HTTPS off, the plain listener still serves.
    auto reply = Do(false, "GET", "/ping");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "pong");
    // Stops the service so that its stop line can be checked before the next case.
    service_->Stop();
    EXPECT_THAT(LogText(), HasSubstr("INFO: varnel stopping\n"));
  }
}

}  // namespace
}  // namespace varnel
