// The administration routes against the real server on loopback: the
// configuration API and page, the run-log API and page, and /ping, with
// fake printers that record what they receive. Replies are checked whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "routes/pages.h"
#include "support/fake_printer.h"
#include "support/http_client.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "routes/routes.h"
#include "service/service.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpDo;
using testing::HttpReply;
using testsupport::FakeMode;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;

// Upper bound for every poll of the run log and every wait on a fake printer, since reloads and
// prints finish after the HTTP reply has been sent.
constexpr auto kWait = 10s;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own temporary directory. The service is started on demand with the
// configuration and run log inside that directory, so nothing leaks from one test into the next.
class AdminAPITest : public ::testing::Test {
 protected:
  // Stops the running service before destroying it; a test that never called start leaves s_
  // empty, and TearDown then does nothing.
  void TearDown() override {
    if (s_) {
      s_->Stop();
      s_.reset();
    }
  }
  std::string cfg() const { return dir_.File("config.json"); }
  std::string log() const { return dir_.File("run.log"); }

  // Writes the configuration first when one is given, so the service loads it at start. Port 0
  // lets the system pick a free port, and WaitListening reports which one it picked. When config
  // is null, no file is written and the config path may not exist.
  void start(const char* config = nullptr) {
    if (config) {
      ASSERT_TRUE(file::WriteFile(cfg(), config).ok());
    }
    s_ = std::make_unique<Service>(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
    s_->Start(cfg(), log());
    auto port = s_->WaitListening(5s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const Headers& headers = {}) {
    // A transport failure adds a failure with its reason and returns an empty HttpReply, so the
    // checks that follow fail instead of reading an unset reply.
    auto reply = HttpDo(port_, method, target, body, headers);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
    return reply ? *reply : HttpReply{};
  }

  // Rereads the whole run log on every call, and a missing file counts as no lines. Callers
  // therefore see lines written since their last call without keeping any offset.
  std::vector<std::string> logLines() { return testsupport::LogMessages(file::ReadFile(log()).value_or("")); }
  bool hasLine(const std::string& line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Polls rather than reading once, because lines such as "printers reloaded" are written after
  // the reply that caused them.
  bool waitForLine(const std::string& line) {
    return testsupport::WaitUntil([&] { return hasLine(line); }, kWait);
  }

  // Checks status, the content type, the body, and that the length sent
  // matches the body.
  static void expectReply(const HttpReply& r, int status, const std::string& contentType,
                          const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header.Get("Content-Type"), contentType);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(body.size()));
    // The nosniff header is checked only on plain-text replies with a status of 400 or above; HTML
    // and JSON replies are not held to it.
    if (contentType == "text/plain; charset=utf-8" && status >= 400) {
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }

  testsupport::TempDir dir_{"varnel-admin-"};
  std::unique_ptr<Service> s_;
  uint16_t port_ = 0;
};

// A fake printer on port 9100 of some 127/8 address, where a saved
// configuration points (the API always writes port 9100).
std::unique_ptr<FakePrinter> fakeOn9100() {
  for (int i = 0; i < 40; ++i) {
    std::string addr = fmt::format("127.0.{}.{}:9100", 40 + ::getpid() % 100, 10 + i);
    if (auto p = FakePrinter::Start(FakePrinterOptions{.address = addr})) return std::move(*p);
  }
  return nullptr;
}

TEST_F(AdminAPITest, SaveListReloadAndTestPrintOverHTTP) {
  start();
  const Headers local = {{"Origin", fmt::format("http://127.0.0.1:{}", port_)}};
  // Before any save, the list is an empty JSON array, and reading it must not create the file.
  expectReply(request("GET", "/api/config", "", local), 200, "application/json", "[]\n");
  EXPECT_FALSE(fs::exists(cfg()));

  auto printer = fakeOn9100();
  ASSERT_TRUE(printer) << "no free 127/8 address with port 9100";
  // Cuts the ":9100" suffix at the last colon, because the saved configuration takes a bare
  // address and adds port 9100 itself.
  std::string ip = printer->Address().substr(0, printer->Address().rfind(':'));
  std::string body = fmt::format(
      R"([{{"name":"p1","address":"{0}","paper_width":384,"margin_bottom":10,"cut_command":"1d5600"}},)"
      R"({{"name":"p0","address":"{0}","header":"<a&b>"}}])",
      ip);
  // p1 comes first in the request and carries a header with &, < and >, so the checks below can
  // see both the order of the saved file and its escaping.
  expectReply(request("POST", "/api/config", body, local), 200, "application/json", R"({"status":"ok"})");
  ASSERT_TRUE(waitForLine("INFO: printers reloaded: 2"));
  auto lines = logLines();
  auto saved = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("INFO: config saved by 127.0.0.1:"); });
  ASSERT_NE(saved, lines.end());
  EXPECT_TRUE(saved->ends_with(": printers=2")) << *saved;

  auto file = file::ReadFile(cfg());
  ASSERT_TRUE(file.has_value());
  // The file is a JSON object keyed by name with four-space indents, and p0 comes first although
  // it was sent second. The address is stored with ":9100" appended.
  EXPECT_TRUE(file->starts_with("{\n    \"p0\": {\n        \"address\": \"" + ip + ":9100\",\n"));
  EXPECT_NE(file->find("\"header\": \"\\u003ca\\u0026b\\u003e\""), std::string::npos);
  EXPECT_FALSE(file->ends_with("\n"));

  HttpReply listed = request("GET", "/api/config", "", local);
  EXPECT_EQ(listed.status, 200);
  // The listing fills in every field that the save left out: an empty header, an empty cash drawer
  // command, print_datetime false and an empty telegram_chat_id.
  EXPECT_NE(listed.body.find(fmt::format(
                R"({{"name":"p1","address":"{}","paper_width":384,"margin_bottom":10,"header":"","cut_command":"1d5600","cash_drawer_command":"","print_datetime":false,"telegram_chat_id":""}})",
                ip)),
            std::string::npos)
      << listed.body;

  // The test print answers once the page went out, cut with p1's own bytes.
  expectReply(request("POST", "/api/config/test/p1", "", local), 200, "application/json", R"({"status":"ok"})");
  ASSERT_TRUE(printer->WaitForFinished(0, kWait));
  std::string got = printer->AllBytes();
  EXPECT_NE(got.find("\x1D\x76\x30"), std::string::npos);  // raster bands
  // The explicit length 3 is needed because the expected bytes end in a NUL, which the constructor
  // would otherwise treat as the end of the string. These bytes match the "1d5600" given as p1's
  // cut_command.
  EXPECT_TRUE(got.ends_with(std::string("\x1D\x56\x00", 3))) << got.size();
  EXPECT_TRUE(hasLine("INFO: test page printed: p1"));

  expectReply(request("POST", "/api/config/test/nope", "", local), 404, "text/plain; charset=utf-8",
              "Printer not found\n");
  EXPECT_TRUE(hasLine("WARN: test page printer not found: nope"));
  // Names arrive percent-decoded: "p%30" is p0.
  expectReply(request("POST", "/api/config/test/p%30", "", local), 200, "application/json", R"({"status":"ok"})");
  EXPECT_TRUE(hasLine("INFO: test page printed: p0"));
}

// A till's receipt: an ePOS-Print document with an image of 8 x 2 dots.
std::string receiptDocument() {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
         "<image width=\"8\" height=\"2\" color=\"color_1\" mode=\"mono\">/wA=</image>"
         "<cut type=\"feed\"/></epos-print></s:Body></s:Envelope>";
}

// Sizes no printer comes near: a save refuses them; written into the file
// by hand they still load, and only the prints of that printer fail, with
// the reason in the run log, while the service goes on serving.
TEST_F(AdminAPITest, SizesBeyondAnyPrinterAreRefusedOrFailOnlyTheirPrints) {
  struct Case {
    const char* name;
    const char* key;
    int64_t value;
    const char* reply;
    const char* reason;
  };
  // Each case exceeds a limit, from one past the bound up to INT64_MAX. The reason text must print
  // the value as written in the file, with no overflow or wraparound.
  const Case kCases[] = {
      {"w2401", "paper_width", 2401, "Invalid paper width for w2401",
       "paper_width 2401 is out of range: at most 2400 dots"},
      {"w2e9", "paper_width", 2000000000, "Invalid paper width for w2e9",
       "paper_width 2000000000 is out of range: at most 2400 dots"},
      {"wmax", "paper_width", INT64_MAX, "Invalid paper width for wmax",
       "paper_width 9223372036854775807 is out of range: at most 2400 dots"},
      {"m4801", "margin_bottom", 4801, "Invalid margin bottom for m4801",
       "margin_bottom 4801 is out of range: at most 4800 rows"},
      {"m1e9", "margin_bottom", 1000000000, "Invalid margin bottom for m1e9",
       "margin_bottom 1000000000 is out of range: at most 4800 rows"},
  };
  auto fake = FakePrinter::Start();
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  const std::string addr = (*fake)->Address();
  std::string config = "{";
  // Builds {"w2401":{"address":...,"paper_width":2401},...} by hand, bypassing the API's checks.
  // Every entry is followed by a comma because the "edge" entry below always closes the object.
  for (const Case& c : kCases) {
    config += fmt::format(R"("{}":{{"address":"{}","{}":{}}},)", c.name, addr, c.key, c.value);
  }
  // Here "}}}}" becomes "}}" after formatting, which closes both the edge entry and the outer
  // object. Edge sits exactly on both bounds, 2400 and 4800.
  config += fmt::format(R"("edge":{{"address":"{}","paper_width":2400,"margin_bottom":4800}}}})", addr);
  start(config.c_str());
  const Headers local = {{"Origin", fmt::format("http://127.0.0.1:{}", port_)}};

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Out-of-range sizes do not stop a printer from loading; only its jobs fail later.
    EXPECT_TRUE(hasLine(fmt::format("INFO: printer loaded: {}", c.name)));
    expectReply(request("POST", "/api/config",
                        fmt::format(R"([{{"name":"{}","address":"127.0.0.1","{}":{}}}])", c.name, c.key, c.value),
                        local),
                400, "text/plain; charset=utf-8", std::string(c.reply) + "\n");
    // The refused save must leave the hand-written file byte for byte as it was.
    EXPECT_EQ(file::ReadFile(cfg()).value_or(""), config);

    // The printer is reachable, so the till hears success; the job fails.
    HttpReply receipt = request("POST", fmt::format("/{}/cgi-bin/epos/service.cgi", c.name), receiptDocument());
    EXPECT_EQ(receipt.status, 200);
    EXPECT_TRUE(waitForLine(fmt::format("ERROR: epos async print image failed: printer={} err={}", c.name, c.reason)));
    // The test print, unlike the receipt, waits for its result, so the same range error becomes a
    // 500 here.
    expectReply(request("POST", fmt::format("/api/config/test/{}", c.name), "", local), 500,
                "text/plain; charset=utf-8", "Failed to print test page\n");
    EXPECT_TRUE(hasLine(fmt::format("ERROR: test page failed: printer={} err={}", c.name, c.reason)));
    // A /ping after each failure shows that the service is still answering requests.
    expectReply(request("GET", "/ping"), 200, "text/plain; charset=utf-8", "pong");
  }
  // All the cases point at the same fake printer, and none of them sent it a single byte.
  EXPECT_EQ((*fake)->TotalBytes(), 0u);

  // At the bounds a printer prints: the page, moved right to the middle of
  // 2400 dots, is 1200 dots wide, so its margin alone is 150 x 4800 bytes.
  expectReply(request("POST", "/edge/cgi-bin/epos/service.cgi", receiptDocument()), 200, "application/xml",
              R"(<response success="true" code="">ok</response>)");
  ASSERT_TRUE(waitForLine("INFO: epos image printed asynchronously: printer=edge"));
  EXPECT_TRUE((*fake)->WaitForTotalBytes(150 * 4800, kWait));
}

TEST_F(AdminAPITest, MethodsAndForeignPagesAreRefused) {
  start();
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Headers headers;
    int status;
    const char* body;
    const char* logPrefix;  // nullptr: nothing logged
  };
  const std::string self = fmt::format("127.0.0.1:{}", port_);
  // The 405 cases use the default headers and log nothing. Every foreign Host or Origin gets a 403
  // and exactly one deny line. "foreign PUT is 403" shows that the origin check runs before the
  // method check.
  const Case kCases[] = {
      {"PUT", "PUT", "/api/config", {}, 405, "Method not allowed\n", nullptr},
      {"DELETE on test", "DELETE", "/api/config/test/x", {}, 405, "Method not allowed\n", nullptr},
      {"rebinding host", "GET", "/api/config", {{"Host", "evil.example:" + std::to_string(port_)}}, 403,
       "Forbidden\n", "WARN: deny config api access from 127.0.0.1:"},
      {"cross-site form post", "POST", "/api/config",
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, 403, "Forbidden\n",
       "WARN: deny config api access from 127.0.0.1:"},
      {"cross-site test print", "POST", "/api/config/test/x", {{"Origin", "null"}}, 403, "Forbidden\n",
       "WARN: deny config api access from 127.0.0.1:"},
      {"foreign PUT is 403", "PUT", "/api/config", {{"Host", "evil.example"}}, 403, "Forbidden\n",
       "WARN: deny config api access from 127.0.0.1:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The line count taken before the request lets the loop tell apart exactly one new deny line
    // from none.
    size_t before = logLines().size();
    // Every case sends the same save body, so any request that got through would create the
    // configuration file that is checked below.
    HttpReply r = request(c.method, c.target, R"([{"name":"evil","address":"1.2.3.4"}])", c.headers);
    expectReply(r, c.status, "text/plain; charset=utf-8", c.body);
    auto lines = logLines();
    if (c.logPrefix) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_TRUE(lines.back().starts_with(c.logPrefix)) << lines.back();
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
  // HEAD is not allowed on the config API either, and its 405 reply has no body.
  HttpReply head = request("HEAD", "/api/config");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(fs::exists(cfg()));

  HttpReply page = request("GET", "/config");
  expectReply(page, 200, "text/html; charset=utf-8", std::string(kConfigPage));
  // The page route refuses with the HTML deny page and logs under "config access" rather than
  // "config api access".
  HttpReply denied = request("POST", "/config", "", {{"Host", "evil.example"}});
  expectReply(denied, 403, "text/html; charset=utf-8", std::string(kDenyPage));
  EXPECT_TRUE(logLines().back().starts_with("WARN: deny config access from 127.0.0.1:"));
}

// A refused client gets its refusal before anything of its body is read:
// no "100 Continue", no 413 for a body over the limit, one deny line.
TEST_F(AdminAPITest, RefusedClientIsAnsweredBeforeItsBody) {
  start();
  struct Case {
    const char* name;
    const char* target;
    bool expectContinue;
    size_t sent;  // body bytes sent before the reply is read
    std::string reply;
    const char* logLine;
  };
  // Sending 1 << 20 bytes (1,048,576) leaves almost all of the declared 200,000,000 unsent. A
  // reply that arrived only after reading the body, or after rejecting its size, would not be a
  // 403 with this body.
  const Case kCases[] = {
      {"save waiting for 100", "/api/config", true, 0, "Forbidden\n", "WARN: deny config api access from {}"},
      {"save sending", "/api/config", false, 1 << 20, "Forbidden\n", "WARN: deny config api access from {}"},
      {"test print waiting for 100", "/api/config/test/x", true, 0, "Forbidden\n",
       "WARN: deny config api access from {}"},
      {"page sending", "/config", false, 1 << 20, std::string(kDenyPage), "WARN: deny config access from {}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = testing::HttpConnection::Dial(port_);
    ASSERT_TRUE(conn.has_value());
    conn->SetTimeout(kWait);
    // The foreign Host header makes the request refused. The blank line that ends the header block
    // comes right after the optional Expect line.
    std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: evil.example:{}\r\nContent-Length: 200000000\r\n{}\r\n",
                                   c.target, port_, c.expectContinue ? "Expect: 100-continue\r\n" : "");
    ASSERT_TRUE(conn->Send(head + std::string(c.sent, '[')).ok());
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, c.reply);
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    // The expected line is in a runtime table, so fmt::runtime is needed to format it. The
    // client's local port appears in the line because the deny line names the peer as ip:port.
    EXPECT_EQ(logLines().back(), fmt::format(fmt::runtime(c.logLine), fmt::format("127.0.0.1:{}", conn->LocalPort())));
    // After the refusal, the server closes the connection instead of waiting for the rest of the
    // body.
    EXPECT_TRUE(conn->PeerClosed(kWait));
  }
  // None of the refused requests wrote a configuration file.
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(AdminAPITest, RunLogFollowsOffsets) {
  start();
  // Any method on /log, DELETE included, returns the log page.
  expectReply(request("DELETE", "/log"), 200, "text/html; charset=utf-8", std::string(kLogPage));
  // Make a line with markup in it.
  request("POST", "/api/config/test/%3Cb%3E", "", {{"Host", "localhost"}});
  auto content = file::ReadFile(log());
  ASSERT_TRUE(content.has_value());
  ASSERT_NE(content->find("test page printer not found: <b>"), std::string::npos);
  const int64_t size = static_cast<int64_t>(content->size());
  // Builds the JSON reply the API should send: the log from start to the end, with newlines,
  // quotes, < , > and & escaped, plus the total size and the truncated flag.
  auto payload = [&](int64_t start, bool truncated) {
    std::string text = content->substr(static_cast<size_t>(start));
    std::string escaped;
    for (char c : text) {
      if (c == '\n') escaped += "\\n";
      else if (c == '<') escaped += "\\u003c";
      else if (c == '>') escaped += "\\u003e";
      else if (c == '&') escaped += "\\u0026";
      else if (c == '"') escaped += "\\\"";
      else escaped += c;
    }
    return fmt::format("{{\"content\":\"{}\",\"size\":{},\"truncated\":{}}}\n", escaped, size, truncated);
  };
  struct Case {
    std::string target;
    std::string method;
    int64_t start;
    bool truncated;
  };
  // Offsets that are not numbers or are negative read from 0. An offset equal to the size returns
  // empty content. One byte past the end returns the whole file from 0 with truncated true. GET,
  // POST and DELETE are all served the same way.
  const Case kCases[] = {
      {"/api/log", "GET", 0, false},
      {"/api/log?offset=abc", "GET", 0, false},
      {"/api/log?offset=-5", "POST", 0, false},
      {"/api/log?offset=10", "DELETE", 10, false},
      {fmt::format("/api/log?offset={}", size), "GET", size, false},
      {fmt::format("/api/log?offset={}", size + 1), "GET", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    expectReply(request(c.method, c.target), 200, "application/json", payload(c.start, c.truncated));
  }
}

TEST_F(AdminAPITest, RunLogMissingFileIsEmpty) {
  start();
  fs::remove(log());
  // Stop logging into the test's file: the service writes nothing more there.
  s_->Log().SetPath("");
  // A missing file gives size 0, and an offset of 3 past that still gives truncated false, not the
  // whole-file restart seen with an existing file.
  expectReply(request("GET", "/api/log?offset=3"), 200, "application/json",
              "{\"content\":\"\",\"size\":0,\"truncated\":false}\n");
}

TEST_F(AdminAPITest, PingDialsEachAddressOnceAndReportsTheFirstFailure) {
  auto shared = FakePrinter::Start();
  ASSERT_TRUE(shared.has_value());
  // The printers a and b share one address, so a ping that dialed per printer would make two
  // connections where one is expected.
  start(fmt::format(R"({{"a":{{"address":"{0}"}},"b":{{"address":"{0}"}}}})", (*shared)->Address()).c_str());
  auto expectCORS = [](const HttpReply& r) {
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "GET, POST, HEAD, OPTIONS");
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"), "Content-Type");
  };
  HttpReply pong = request("GET", "/ping");
  expectReply(pong, 200, "text/plain; charset=utf-8", "pong");
  expectCORS(pong);
  ASSERT_TRUE((*shared)->WaitForFinished(0, kWait));
  // The ping only connects; it writes nothing to the printer.
  EXPECT_EQ((*shared)->ConnectionCount(), 1u);
  EXPECT_EQ((*shared)->AllBytes(), "");

  HttpReply head = request("HEAD", "/ping");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // HEAD dials too, bringing the connection count to 2.
  EXPECT_TRUE((*shared)->WaitForConnections(2, kWait));

  HttpReply options = request("OPTIONS", "/ping");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  expectCORS(options);
  // OPTIONS is answered as a preflight, with the private-network header. It dials no printer, and
  // neither does the refused PUT, so the count stays at 2.
  EXPECT_EQ(options.header.Get("Access-Control-Allow-Private-Network"), "true");

  HttpReply put = request("PUT", "/ping");
  expectReply(put, 405, "text/plain; charset=utf-8", "Method not allowed\n");
  expectCORS(put);
  EXPECT_EQ((*shared)->ConnectionCount(), 2u);  // GET and HEAD only, one each
}

TEST_F(AdminAPITest, PingOfAnUnreachablePrinterFailsWithinTheConnectLimit) {
  // A blackhole printer never completes the connect, so the ping can end only through the
  // service's connect limit.
  auto hole = FakePrinter::Start(FakePrinterOptions{.mode = FakeMode::kBlackhole});
  ASSERT_TRUE(hole.has_value());
  const std::string addr = (*hole)->Address();
  start(fmt::format(R"({{"down":{{"address":"{}"}}}})", addr).c_str());
  auto began = std::chrono::steady_clock::now();
  // POST is accepted on /ping, and its body is ignored.
  HttpReply r = request("POST", "/ping", "ignored body");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 503);
  // The body names the printer, its address and the dial error, and the error text after "dial tcp
  // <addr>: " is left unchecked.
  EXPECT_TRUE(r.body.starts_with(fmt::format("printer ping failed: down ({}): dial tcp {}: ", addr, addr)))
      << r.body;
  EXPECT_TRUE(r.body.ends_with("\n"));
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  // These bounds require the service to wait out the dial for at least 900 ms and to answer within
  // 5 s.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace varnel
