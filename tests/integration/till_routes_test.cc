// The till-facing routes against the real server on loopback: receipts and
// drawer pulses to fake printers, Telegram copies to the fake relay, labels
// to a fake label printer. Every reply is checked whole, every printer's
// bytes exactly, and the run log for the lines the operators read.
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/service_log.h"
#include "support/start_printer.h"
#include "support/temp_dir.h"
#include "routes/routes.h"
#include "service/service.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMode;
using testsupport::FakePrinter;
using testsupport::FakePrinterOptions;
using testsupport::StartPrinter;
using testsupport::kEposSuccess;
using testsupport::Soap;

// Upper bound for each wait on a fake printer, the relay, the run log or a raw connection's reads.
constexpr auto kWait = 10s;
// The setup block the label tests expect at the start of every label program: CRLF-ended lines
// closed by CLS. The price-label test compares it byte for byte, and the order-label test strips
// it as a prefix.
const std::string kPreamble =
    "SIZE 40 mm, 30 mm\r\nGAP 2 mm, 0\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nOFFSET 0 mm\r\n"
    "SET PEEL OFF\r\nSET CUTTER OFF\r\nSET PARTIAL_CUTTER OFF\r\nSET TEAR ON\r\nDENSITY 8\r\n"
    "SPEED 4\r\nCLS\r\n";

// Returns the base64 of `bytes`, optionally cut into lines of `lineLength` characters, each line
// followed by CRLF, the last one included. For 40 rows the raster is 2560 bytes, which is 3416
// base64 characters; at 76 per line that makes 44 full lines and one of 72, with 45 CRLFs in all.
std::string base64(const std::string& bytes, size_t lineLength = 0) {
  std::string out = testsupport::Base64(bytes);
  // Zero means no wrapping: the encoded text comes back as one unbroken line.
  if (lineLength == 0) return out;
  std::string wrapped;
  for (size_t i = 0; i < out.size(); i += lineLength) wrapped += out.substr(i, lineLength) + "\r\n";
  return wrapped;
}

// A receipt 512 dots wide as the web till draws it: text-like strokes on
// every other row, no cut line.
std::string receiptRaster(int rows) {
  // 64 bytes per row is 512 dots at one bit per dot. The buffer starts all zero, so the odd rows
  // stay blank.
  std::string raster(64 * rows, '\0');
  for (int y = 0; y < rows; y += 2) {
    // The start column shifts with y % 7, so the strokes differ from row to row. For y = 0 the
    // bytes at 2, 11, 20, 29, 38, 47 and 56 are set, and every x stays under 60, inside the
    // 64-byte row.
    for (int x = 2 + y % 7; x < 60; x += 9) raster[64 * y + x] = '\x3C';
  }
  return raster;
}

// The ePOS-Print document of a till: leading white space, prefixed SOAP
// elements, the epos-print namespace, the image and a feed cut.
std::string imageDocument(int width, int height, const std::string& base64Text) {
  // CRLF and spaces come before the XML declaration, so the route must accept leading white space.
  // `width` and `height` become decimal attribute text, and `base64Text` is inserted unchanged,
  // line breaks and all.
  return "\r\n  <?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n  <s:Body>\n"
         "    <epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
         "<image width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
         "\" color=\"color_1\" mode=\"mono\">" + base64Text +
         "</image><cut type=\"feed\"/></epos-print>\n  </s:Body>\n</s:Envelope>\n";
}

// GS v 0 of `rows` rows, `rowBytes` wide.
std::string gsv0(int rowBytes, int rows, const std::string& data) {
  // The command bytes come first, then a zero byte, then the width in bytes and the height in
  // rows.
  std::string out = "\x1D\x76\x30";
  out += '\0';
  // Each value is written as two bytes, low byte first: rowBytes 68 gives 0x44, 0x00 and rows 120
  // gives 0x78, 0x00. Only values up to 65535 fit.
  out += static_cast<char>(rowBytes & 0xFF);
  out += static_cast<char>(rowBytes >> 8);
  out += static_cast<char>(rows & 0xFF);
  out += static_cast<char>(rows >> 8);
  return out + data;
}

// What a printer with the default settings receives for a 512-dot receipt
// without cut lines on 576-dot paper: the receipt moved right by the 32-dot
// margin, 120 blank rows, the default cut.
std::string expectedReceiptBytes(const std::string& raster, int rows) {
  // Each 64-byte receipt row gets 4 zero bytes in front, which is the 32-dot margin at 8 dots per
  // byte. The result is 68-byte rows, not the 72 bytes of 576-dot paper.
  std::string fitted;
  for (int y = 0; y < rows; ++y) fitted += std::string(4, '\0') + raster.substr(64 * y, 64);
  // The output is the receipt band, then a blank band of 120 rows of 68 zero bytes (8160 bytes),
  // then the three cut bytes. For 40 rows the first band carries 40 × 68 = 2720 data bytes.
  return gsv0(68, rows, fitted) + gsv0(68, 120, std::string(68 * 120, '\0')) + "\x1D\x56\x01";
}

// Each test gets four fake printers and a fake relay from SetUp. Each test starts the service
// itself with the configuration it needs, and the service listens on a loopback port kept in
// port_.
class TillRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // kitchen_ stands behind several configured names (kitchen, drawer, copied), so its connection
    // indices count the jobs of all of them in order. refused_ refuses connections, and blackhole_
    // is the printer named slow.
    kitchen_ = StartPrinter({});
    refused_ = StartPrinter({.mode = FakeMode::kRefuse});
    blackhole_ = StartPrinter({.mode = FakeMode::kBlackhole});
    labels_ = StartPrinter({});
    // If the relay cannot start, the fatal assertion ends SetUp and the test body does not run.
    auto relay = fake::FakeRelay::StartNamedInEnvironment();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
  }

  // Destroys the service first, while the fake printers and the relay it talks to are still alive.
  // The fakes go afterwards with the fixture's other members.
  void TearDown() override { service_.reset(); }

  // Starts the service with `config` (the printers object) and waits until
  // it listens.
  void StartService(const std::string& config) {
    // Port 0 lets the system pick a free port, so runs do not collide on a fixed one.
    service_ = std::make_unique<Service>(ServiceOptions{"127.0.0.1", 0, routes::NewRouter});
    auto port = testsupport::StartInDir(*service_, dir_, config);
    // A fatal assertion here only leaves this helper. The calling test goes on with port_ still 0,
    // and its requests then fail.
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  void StartDefault() {
    // Doubled braces are fmt escapes for literal JSON braces. Six names map onto four fakes:
    // kitchen, drawer and copied all point at kitchen_, slow at the blackhole and xp-236b at the
    // label printer. The chat id of copied is padded with spaces, and the Telegram copy test
    // expects it trimmed to 777.
    StartService(fmt::format(
        R"({{"kitchen":{{"address":"{}"}},"refused":{{"address":"{}","telegram_chat_id":"900"}},)"
        R"("slow":{{"address":"{}","telegram_chat_id":"901"}},"drawer":{{"address":"{}","cash_drawer_command":"1b700019fa"}},)"
        R"("copied":{{"address":"{}","telegram_chat_id":" 777 "}},"xp-236b":{{"address":"{}"}}}})",
        kitchen_->Address(), refused_->Address(), blackhole_->Address(), kitchen_->Address(), kitchen_->Address(),
        labels_->Address()));
  }

  testing::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // A transport failure is recorded as a test failure and a default reply is returned. The
    // checks that follow then fail on its fields instead of reading an empty result.
    auto reply = testing::HttpDo(port_, method, target, body, headers);
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    return reply ? *reply : testing::HttpReply{};
  }

  std::string LogText() { return testsupport::LogText(*service_); }
  // `n` is how many times `line` must appear. Callers pass the number of jobs they expect, such as
  // three printed receipts.
  bool WaitForLog(const std::string& line, size_t n = 1) { return testsupport::WaitForLog(*service_, line, n, kWait); }

  // The working directory handed to StartInDir when the service starts.
  testsupport::TempDir dir_{"varnel-till-routes-"};
  std::unique_ptr<FakePrinter> kitchen_, refused_, blackhole_, labels_;
  std::unique_ptr<fake::FakeRelay> relay_;
  std::unique_ptr<Service> service_;
  uint16_t port_ = 0;
};

// These cross-origin headers are checked on epos replies. Only the preflight lists the longer set
// of allowed headers.
void expectEposCORS(const testing::HttpReply& r, const std::string& allowHeaders = "Content-Type") {
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"), allowHeaders);
}

// A success reply must be exactly kEposSuccess with a 46-byte length. Unlike a plain error, it
// carries no nosniff header.
void expectEposSuccess(const testing::HttpReply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEposSuccess);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/xml");
  EXPECT_EQ(r.header.Get("Content-Length"), "46");
  EXPECT_FALSE(r.header.Has("X-Content-Type-Options"));
  expectEposCORS(r);
}

// Plain errors end their text with a newline and carry nosniff. The JSON failure bodies of the
// label routes are checked with this too, since they come as plain text.
void expectPlainError(const testing::HttpReply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(TillRoutes, ReceiptsFromTillsArePrintedExactly) {
  StartDefault();
  const int rows = 40;
  const std::string raster = receiptRaster(rows);
  // Each case pairs a Content-Type that a till sends with a base64 line length, 0 meaning
  // unwrapped. The same image must decode whatever the header or the wrapping.
  struct Case {
    const char* contentType;
    size_t base64Line;
  };
  const Case cases[] = {
      {"text/plain;charset=UTF-8", 0},
      {"application/x-www-form-urlencoded; charset=UTF-8", 76},
      {"text/xml; charset=utf-8", 64},
  };
  // Every case goes to the same kitchen_ fake, so case i is its i-th connection.
  // WaitForFinished(i) waits for that connection to end before its bytes are compared.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].contentType);
    auto reply = Do("POST", "/kitchen/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000",
                    imageDocument(512, rows, base64(raster, cases[i].base64Line)),
                    {{"Content-Type", cases[i].contentType}});
    expectEposSuccess(reply);
    ASSERT_TRUE(kitchen_->WaitForFinished(i, kWait));
    EXPECT_EQ(kitchen_->Connections().at(i), expectedReceiptBytes(raster, rows));
  }
  // Printing is logged after the reply, so the test waits for one such line per case before
  // reading the log.
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen\n", std::size(cases)));
  std::string log = LogText();
  EXPECT_NE(log.find("INFO: epos request: remote=127.0.0.1:"), std::string::npos) << log;
  // The remote port in the request line varies, so only the start and the ending of that line are
  // matched.
  EXPECT_NE(log.find(" printer=kitchen\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: epos image accepted: printer=kitchen\n"), std::string::npos) << log;
  // The kitchen printer has no chat ids: no copy went to Telegram.
  EXPECT_EQ(relay_->RequestCount(), 0u);
}

TEST_F(TillRoutes, ReceiptOnAPrinterWithChatsIsAlsoSentToTelegram) {
  StartDefault();
  const std::string raster = receiptRaster(16);
  // No Content-Type is sent here, and the printer is reached through the copied name, which shares
  // kitchen_.
  auto reply = Do("POST", "/copied/cgi-bin/epos/service.cgi", imageDocument(512, 16, base64(raster)));
  expectEposSuccess(reply);
  ASSERT_TRUE(kitchen_->WaitForFinished(0, kWait));
  EXPECT_EQ(kitchen_->Connections()[0], expectedReceiptBytes(raster, 16));
  ASSERT_TRUE(relay_->WaitForRequests(1, kWait));
  // The configured " 777 " reaches the relay without its spaces.
  EXPECT_EQ(relay_->Requests()[0].Field("chat_id"), "777");
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=copied\n"));
}

TEST_F(TillRoutes, UnreachablePrinterFailsFastAndSendsNothingToTelegram) {
  StartDefault();
  // One small document serves both names, since none of it is ever printed.
  const std::string doc = imageDocument(512, 8, base64(receiptRaster(8)));
  for (const char* name : {"refused", "slow"}) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    // refused points at a fake that refuses connections, and slow at one that never answers. Both
    // must fail within the time limit.
    auto reply = Do("POST", std::string("/") + name + "/cgi-bin/epos/service.cgi", doc);
    // One connection attempt limited to one second, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    expectPlainError(reply, 500, "Failed to reach printer");
    expectEposCORS(reply);
    // Each dial error is logged with its printer name. Only the start of the system error text is
    // matched.
    EXPECT_NE(LogText().find(std::string("ERROR: epos dial image failed: printer=") + name + " err=dial tcp "),
              std::string::npos)
        << LogText();
  }
  // The refusing fake never accepts, so it counts no connection. No log line says accepted, and
  // chats 900 and 901 got no copy.
  EXPECT_EQ(refused_->ConnectionCount(), 0u);
  EXPECT_EQ(LogText().find("accepted"), std::string::npos);
  EXPECT_EQ(relay_->RequestCount(), 0u);
}

TEST_F(TillRoutes, PreflightAndWrongMethodForAMissingPrinter) {
  StartDefault();
  // The preflight succeeds even for a printer that is not configured. It carries the longer header
  // list and the private-network permission.
  auto reply = Do("OPTIONS", "/nowhere/cgi-bin/epos/service.cgi");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  expectEposCORS(reply, "Content-Type, If-Modified-Since, SOAPAction");
  EXPECT_EQ(reply.header.Get("Access-Control-Allow-Private-Network"), "true");

  // The method check comes before the printer lookup, so GET on a missing printer gets 405, not
  // 404.
  reply = Do("GET", "/nowhere/cgi-bin/epos/service.cgi");
  expectPlainError(reply, 405, "Method not allowed");
  expectEposCORS(reply);

  // Only a POST reaches the lookup, which fails with 404 and a warning naming the path segment.
  reply = Do("POST", "/nowhere/cgi-bin/epos/service.cgi", Soap("<pulse/>"));
  expectPlainError(reply, 404, "Printer not found");
  expectEposCORS(reply);
  EXPECT_NE(LogText().find("WARN: epos printer not found: nowhere\n"), std::string::npos);
}

TEST_F(TillRoutes, PulseWinsOverTestPrintAndSendsTheDrawerBytes) {
  StartDefault();
  // The body asks for both a drawer pulse and a test print; only the pulse is carried out.
  auto reply = Do("POST", "/drawer/cgi-bin/epos/service.cgi",
                  Soap("<pulse drawer=\"drawer_1\" time=\"pulse_100\"/><text>Test print</text>"),
                  {{"Content-Type", "text/xml; charset=utf-8"}});
  expectEposSuccess(reply);
  ASSERT_TRUE(kitchen_->WaitForFinished(0, kWait));
  // The only connection carries exactly the five bytes of the drawer's cash_drawer_command hex
  // string, 1b700019fa, and no test page follows.
  EXPECT_EQ(kitchen_->Connections(), std::vector<std::string>{std::string("\x1B\x70\x00\x19\xFA", 5)});
  EXPECT_NE(LogText().find("INFO: epos cash drawer opened: printer=drawer\n"), std::string::npos);
  EXPECT_EQ(LogText().find("test page"), std::string::npos);
}

TEST_F(TillRoutes, TestPrintIsPrintedBeforeTheReply) {
  StartDefault();
  auto reply = Do("POST", "/kitchen/cgi-bin/epos/service.cgi", Soap("<text>Test print&#10;</text><cut/>"));
  expectEposSuccess(reply);
  // Logged by the handler once the job ended, before it replied.
  EXPECT_NE(LogText().find("INFO: epos test page printed: printer=kitchen\n"), std::string::npos);
  // The listener may not have taken the connection off its queue yet.
  ASSERT_TRUE(kitchen_->WaitForFinished(0, kWait));
  // One connection holds the whole test page.
  ASSERT_EQ(kitchen_->ConnectionCount(), 1u);
  std::string bytes = kitchen_->Connections()[0];
  // The 576-dot test page arrives as raster bands and ends with the cut.
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x1D\x76\x30\x00\x48\x00", 6));
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "\x1D\x56\x01");
}

TEST_F(TillRoutes, UnsupportedAndImagelessRequests) {
  StartDefault();
  // An empty body matches no command: it gets a 500, a warning with its size, and no connection to
  // the printer.
  auto reply = Do("POST", "/kitchen/cgi-bin/epos/service.cgi", "");
  expectPlainError(reply, 500, "Unsupported command");
  expectEposCORS(reply);
  EXPECT_NE(LogText().find("WARN: unsupported epos command: printer=kitchen body_size=0\n"), std::string::npos);
  EXPECT_EQ(kitchen_->ConnectionCount(), 0u);

  // The word image without an image element: an image that cannot be
  // decoded, refused before the printer is dialled.
  reply = Do("POST", "/kitchen/cgi-bin/epos/service.cgi", Soap("<text>image</text><cut type=\"feed\"/>"));
  expectPlainError(reply, 500, "Failed to parse image data");
  expectEposCORS(reply);
  EXPECT_NE(LogText().find("ERROR: epos parse image failed: printer=kitchen err=no image element in the document\n"),
            std::string::npos);
  // Still no connection: the parse failure comes before any dial.
  EXPECT_EQ(kitchen_->ConnectionCount(), 0u);

  // A status request to a blank chat id is ignored as any request there.
  reply = Do("POST", "/telegram/%20/cgi-bin/epos/service.cgi", Soap(""));
  // %20 decodes to a space and the chat id ends up empty. The route still answers with the ePOS
  // success body, so the till sees no error.
  expectEposSuccess(reply);
  EXPECT_NE(LogText().find("WARN: telegram request ignored: empty chatID remote=127.0.0.1:"), std::string::npos);
}

TEST_F(TillRoutes, TelegramRouteSendsReceiptsAndTestPages) {
  StartDefault();
  // The base64 is wrapped at 76 characters with CRLF.
  const std::string doc = imageDocument(512, 24, base64(receiptRaster(24), 76));
  // Two comma-separated chat ids share one path segment, and each gets its own send.
  auto reply = Do("POST", "/telegram/111,222/cgi-bin/epos/service.cgi?devid=local_printer", doc,
                  {{"Content-Type", "text/plain;charset=UTF-8"}});
  expectEposSuccess(reply);
  // The sends happen after the reply. The single log line lists both ids as they were given.
  ASSERT_TRUE(WaitForLog("INFO: telegram image sent: chatID=111,222\n")) << LogText();
  ASSERT_EQ(relay_->RequestCount(), 2u);
  std::vector<std::string> chats;
  // The order of requests at the relay is not fixed, so the chat ids are collected and sorted. The
  // file part, the one with a filename, must begin with the PNG signature.
  for (const auto& req : relay_->Requests()) {
    chats.push_back(req.Field("chat_id").value_or("?"));
    auto document = std::find_if(req.parts.begin(), req.parts.end(), [](auto& p) { return p.hasFilename; });
    ASSERT_NE(document, req.parts.end());
    EXPECT_EQ(document->content.substr(0, 8), "\x89PNG\r\n\x1A\n");
  }
  std::sort(chats.begin(), chats.end());
  EXPECT_EQ(chats, (std::vector<std::string>{"111", "222"}));

  // The test print to chat 123 also goes to the relay, making three requests in all.
  reply = Do("POST", "/telegram/123/cgi-bin/epos/service.cgi", Soap("<text>Test print</text>"));
  expectEposSuccess(reply);
  ASSERT_TRUE(WaitForLog("INFO: telegram test page sent: chatID=123\n")) << LogText();
  EXPECT_EQ(relay_->RequestCount(), 3u);
  EXPECT_NE(LogText().find("INFO: telegram request: remote=127.0.0.1:"), std::string::npos);
}

TEST_F(TillRoutes, TelegramRouteIgnoresBlankChatsAndReportsFailedSends) {
  StartDefault();
  // A blank chat id is ignored without regard to the body, so even this non-document body gets the
  // success reply.
  auto reply = Do("POST", "/telegram/%20/cgi-bin/epos/service.cgi", "image, but not a document");
  expectEposSuccess(reply);
  EXPECT_NE(LogText().find("WARN: telegram request ignored: empty chatID remote=127.0.0.1:"), std::string::npos);

  // The word image sends the body down the image path. The reply is still success, and the failed
  // send shows only in the log.
  reply = Do("POST", "/telegram/123/cgi-bin/epos/service.cgi", Soap("<text>image</text>"));
  expectEposSuccess(reply);
  ASSERT_TRUE(WaitForLog("ERROR: telegram send image failed: chatID=123 err=chat_id 123: image is nil\n"))
      << LogText();

  // A bare image tag with no envelope fails parsing before the reply, giving a plain 500.
  reply = Do("POST", "/telegram/123/cgi-bin/epos/service.cgi", "<image>");
  expectPlainError(reply, 500, "Failed to parse image data");
  expectEposCORS(reply);
  // Neither the failed send nor the parse failure produced a relay request.
  EXPECT_EQ(relay_->RequestCount(), 0u);
}

TEST_F(TillRoutes, PriceLabelsReachTheLabelPrinter) {
  StartDefault();
  // The first label asks for two copies. The second has an empty barcode and a price of 1.005.
  const std::string body =
      R"([{"name":"Milk","barcode":"6901234567892","price":2.5,"copies":2},)"
      R"({"name":"牛奶","barcode":"","price":1.005}])";
  auto reply = Do("POST", "/tspl/label01", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true,"msg":"Labels printed successfully"})");
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.header.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  ASSERT_TRUE(labels_->WaitForFinished(0, kWait));
  // Two copies give PRINT 2,1 and the default single copy gives PRINT 1,1. The empty barcode drops
  // the BARCODE line, 2.5 prints as $2.50 and 1.005 as $1.00. The name 牛奶 arrives as the four
  // bytes shown, which are not its six UTF-8 bytes, and each label ends with CLS.
  EXPECT_EQ(labels_->Connections()[0], kPreamble +
                                           "TEXT 136,10,\"TSS24.BF2\",0,1,1,\"Milk\"\r\n"
                                           "BARCODE 60,60,\"EAN13\",60,1,0,2,2,\"6901234567892\"\r\n"
                                           "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$2.50\"\r\n"
                                           "PRINT 2,1\r\nCLS\r\n"
                                           "TEXT 136,10,\"TSS24.BF2\",0,1,1,\"\xC5\xA3\xC4\xCC\"\r\n"
                                           "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$1.00\"\r\n"
                                           "PRINT 1,1\r\nCLS\r\n");
  // labels=2 counts the items in the request, not the three copies printed.
  EXPECT_NE(LogText().find("INFO: tspl01 printed: labels=2\n"), std::string::npos);

  // An empty JSON object and an empty body are both invalid. Neither reaches the label printer,
  // whose count stays at the one earlier job.
  for (const char* bad : {"{}", ""}) {
    SCOPED_TRACE(bad);
    reply = Do("POST", "/tspl/label01", bad);
    expectPlainError(reply, 400, R"({"success":false,"msg":"Invalid request body"})");
    EXPECT_EQ(reply.header.Get("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(labels_->ConnectionCount(), 1u);
}

TEST_F(TillRoutes, OrderLabelsCarryTheirLinesAndCls) {
  StartDefault();
  const std::string body =
      R"([{"tracking_number":"A-017","table_number":12,"page":"1/2","product_name":"Iced latte",)"
      R"("price_unit":12500.5,"currency_code":"KHR"},{"tracking_number":"A-017","page":"2/2","notes":"less\nice"}])";
  // The label route takes the JSON even under a text/plain Content-Type.
  auto reply = Do("POST", "/tspl/label02", body, {{"Content-Type", "text/plain;charset=UTF-8"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true,"msg":"Labels printed successfully"})");
  ASSERT_TRUE(labels_->WaitForFinished(0, kWait));
  std::string got = labels_->Connections()[0];
  // A starts-with check: rfind from position 0 can only match at the start.
  ASSERT_EQ(got.rfind(kPreamble, 0), 0u);
  // The time lines hold the server's clock; blank them out to compare.
  std::string normalised;
  // getline splits on LF and leaves each CR at the end of the line. That is why the expected lines
  // carry \r, and LF is added back below.
  std::istringstream lines(got.substr(kPreamble.size()));
  for (std::string line; std::getline(lines, line);) {
    // The clock line sits at 230,210. Its length must match the five-character hh:mm before it is
    // replaced, so a wrong time format still fails.
    if (line.rfind("TEXT 230,210,", 0) == 0) {
      EXPECT_EQ(line.size(), std::string("TEXT 230,210,\"TSS24.BF2\",0,1,1,\"hh:mm\"\r").size()) << line;
      line = "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"hh:mm\"\r";
    }
    normalised += line + "\n";
  }
  // The first label shows table 12 as Table:12 and 12500.5 KHR as "12500 R". The second label has
  // no table line and an empty product name. Its notes "less\nice" print as lessice on the line at
  // 10,150, and its missing price shows as 0.00.
  EXPECT_EQ(normalised,
            "TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#A-017\"\r\n"
            "TEXT 90,10,\"TSS24.BF2\",0,1,1,\"Table:12\"\r\n"
            "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"1/2\"\r\n"
            "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"Iced latte\"\r\n"
            "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"\r\n"
            "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"\"\r\n"
            "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"12500 R\"\r\n"
            "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"hh:mm\"\r\n"
            "PRINT 1,1\r\nCLS\r\n"
            "TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#A-017\"\r\n"
            "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"2/2\"\r\n"
            "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"\"\r\n"
            "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"\r\n"
            "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"lessice\"\r\n"
            "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"\r\n"
            "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"hh:mm\"\r\n"
            "PRINT 1,1\r\nCLS\r\n");
  EXPECT_NE(LogText().find("INFO: tspl02 request: remote=127.0.0.1:"), std::string::npos);
  EXPECT_NE(LogText().find("INFO: tspl02 printed: labels=2\n"), std::string::npos);
}

TEST_F(TillRoutes, UnreachableLabelPrinterGivesTheFailedPrintReply) {
  // Only the label printer is configured, and it points at the refusing fake, so the dial fails.
  StartService(fmt::format(R"({{"xp-236b":{{"address":"{}"}}}})", refused_->Address()));
  auto reply = Do("POST", "/tspl/label01", R"([{"name":"Milk","price":2.5}])");
  // The dial error text goes into the JSON message unchanged, address included, and the same text
  // goes into the log.
  expectPlainError(reply, 500,
                   fmt::format(R"({{"success":false,"msg":"Failed to print: dial tcp {}: connect: connection refused"}})",
                               refused_->Address()));
  EXPECT_EQ(reply.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(LogText().find(fmt::format("ERROR: tspl01 print failed: labels=1 err=dial tcp {}: connect: "
                                       "connection refused\n",
                                       refused_->Address())),
            std::string::npos)
      << LogText();
}

// A label program that fits in the socket buffers is written at once; a
// printer that takes the first bytes and then resets the connection has not
// printed it, and the till is told so.
TEST_F(TillRoutes, LabelPrinterResetMidProgramGivesTheFailedPrintReply) {
  // This fake takes 4096 bytes, waits 500 ms and then resets the connection.
  auto resetting = StartPrinter({.dropAfterBytes = 4096, .holdBeforeReset = 500ms});
  StartService(fmt::format(R"({{"xp-236b":{{"address":"{}"}}}})", resetting->Address()));
  std::string labels = "[";
  // 5000 labels, each with a name, barcode and price, make a program far longer than 4096 bytes.
  // `i ? "," : ""` puts a comma before every label but the first.
  for (int i = 0; i < 5000; ++i) {
    labels += fmt::format(R"({}{{"name":"Label {}","barcode":"6901234567892","price":{}.5}})", i ? "," : "", i, i);
  }
  labels += "]";
  auto reply = Do("POST", "/tspl/label01", labels);
  EXPECT_EQ(reply.status, 500);
  // The port after "write tcp" varies, so only the prefix and the ending of the message are
  // matched.
  const std::string prefix = R"({"success":false,"msg":"Failed to print: failed to write data to printer: write tcp )";
  EXPECT_EQ(reply.body.rfind(prefix, 0), 0u) << reply.body;
  EXPECT_NE(reply.body.find(": connection reset by peer\"}\n"), std::string::npos) << reply.body;
  // The fake counted exactly the bytes it took before the reset.
  EXPECT_EQ(resetting->TotalBytes(), 4096u);
  EXPECT_NE(LogText().find("ERROR: tspl01 print failed: labels=5000 err=failed to write data to printer: "),
            std::string::npos)
      << LogText();
}

TEST_F(TillRoutes, LabelPrinterMissingFromTheConfiguration) {
  // Only kitchen is configured. label02 looks for xp-236b, and the miss is answered with 400, not
  // 500.
  StartService(fmt::format(R"({{"kitchen":{{"address":"{}"}}}})", kitchen_->Address()));
  auto reply = Do("POST", "/tspl/label02", R"([{"page":"1/1"}])");
  expectPlainError(reply, 400, R"({"success":false,"msg":"Printer not found"})");
  // The preflight still succeeds with the printer missing.
  reply = Do("OPTIONS", "/tspl/label02");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header.Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_NE(LogText().find("ERROR: tspl02 printer not found: xp-236b\n"), std::string::npos);
}

// A body that breaks off, or one announced above the 64 MiB limit, is a
// read failure of the route's own: its log line and reply, with the
// cross-origin headers, and nothing printed or sent.
TEST_F(TillRoutes, BrokenOrOversizedBodyGetsTheRoutesReadFailure) {
  StartDefault();
  // Each route has its own status, reply text and log template. The epos and telegram routes
  // answer 500 in plain words; the label routes answer 400 with JSON.
  struct Route {
    const char* target;
    const char* allowMethods;
    int status;
    std::string reply;
    std::string logLine;  // {remote} is the client's address, {err} the read error
  };
  const Route kRoutes[] = {
      {"/kitchen/cgi-bin/epos/service.cgi", "POST, OPTIONS", 500, "Failed to read request body",
       "ERROR: epos read body failed: printer=kitchen err={err}\n"},
      {"/telegram/123/cgi-bin/epos/service.cgi", "POST, OPTIONS", 500, "Failed to read request body",
       "ERROR: telegram read body failed: chatID=123 err={err}\n"},
      {"/tspl/label01", "GET, POST, OPTIONS", 400, R"({"success":false,"msg":"Invalid request body"})",
       "WARN: tspl01 invalid request body from {remote}: {err}\n"},
      {"/tspl/label02", "GET, POST, OPTIONS", 400, R"({"success":false,"msg":"Invalid request body"})",
       "WARN: tspl02 invalid request body from {remote}: {err}\n"},
  };
  // cutOff marks the faults whose body is sent short. For those the sending side must be closed so
  // the server sees the end of input.
  struct Fault {
    const char* name;
    std::string headers;  // after the request line and Host
    std::string body;     // sent before the sending side is closed
    bool cutOff;
    std::string err;
  };
  // An 8 by 1 image of one byte keeps the document small, though still longer than the 40 bytes
  // the cut faults send.
  const std::string image = imageDocument(8, 1, base64("\xFF"));
  // The chunked cut announces the full size in hex and sends 40 bytes, and zz is no hex size at
  // all. The length cut announces the whole size and sends 40 bytes. 67108865 is one byte over
  // 67108864, that is 64 MiB, and no body is sent with it.
  const Fault kFaults[] = {
      {"chunked body cut off", "Transfer-Encoding: chunked\r\n", fmt::format("{:x}\r\n", image.size()) + image.substr(0, 40),
       true, "read request body: unexpected EOF"},
      {"malformed chunk", "Transfer-Encoding: chunked\r\n", "zz\r\n" + image + "\r\n0\r\n\r\n", false,
       "read request body: bad chunk"},
      {"length body cut off", fmt::format("Content-Length: {}\r\n", image.size()), image.substr(0, 40), true,
       "read request body: unexpected EOF"},
      {"over the limit", "Content-Length: 67108865\r\n", "", false, "request body too large: over 67108864 bytes"},
  };
  // Four routes by four faults give 16 raw connections, each written by hand so the request can be
  // broken.
  for (const Route& route : kRoutes) {
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(std::string(route.target) + ", " + fault.name);
      auto conn = testing::HttpConnection::Dial(port_);
      ASSERT_TRUE(conn.has_value());
      conn->SetTimeout(kWait);
      // The request is the request line, Host, the fault's headers, the empty line ending the
      // headers, then the body.
      ASSERT_TRUE(conn->Send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n{}", route.target, port_,
                                         fault.headers, fault.body))
                      .ok());
      // Closing only the sending side lets the server see end of input while the reply can still
      // be read.
      if (fault.cutOff) conn->CloseWrite();
      auto reply = conn->ReadReply();
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      expectPlainError(*reply, route.status, route.reply);
      EXPECT_EQ(reply->header.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(reply->header.Get("Access-Control-Allow-Methods"), route.allowMethods);
      EXPECT_EQ(reply->header.Get("Access-Control-Allow-Headers"), "Content-Type");
      // The log names this connection's own address, so its local port fills {remote}. Templates
      // without {remote} pass through unchanged.
      std::string line = std::regex_replace(route.logLine, std::regex("\\{remote\\}"),
                                            fmt::format("127.0.0.1:{}", conn->LocalPort()));
      // Every template contains {err}, so find never returns npos here. The five characters of
      // {err} are replaced by the fault's text.
      line = line.replace(line.find("{err}"), 5, fault.err);
      EXPECT_NE(LogText().find(line), std::string::npos) << line << "\n" << LogText();
      // The connection is not used again: the rest of the body is unread.
      EXPECT_EQ(reply->header.Get("Connection"), "close");
    }
  }
  // No combination of route and fault reached a printer or the relay.
  EXPECT_EQ(kitchen_->ConnectionCount(), 0u);
  EXPECT_EQ(labels_->ConnectionCount(), 0u);
  EXPECT_EQ(relay_->RequestCount(), 0u);
}

// Tills that announce a receipt and then send nothing more do not hold the
// service's stop up: each waiting handler hears that its body broke off and
// says so in the run log.
TEST_F(TillRoutes, StopIsNotHeldUpByStalledTills) {
  constexpr int kStalled = 300;
  StartDefault();
  std::vector<testing::HttpConnection> tills;
  // Each till is a machine of its own: ten loopback addresses hold 30 each,
  // under the connection cap of one address.
  for (int i = 0; i < kStalled; ++i) {
    auto conn = testing::HttpConnection::DialFrom(port_, fmt::format("127.0.0.{}", 2 + i % 10));
    ASSERT_TRUE(conn.has_value()) << i << ": " << conn.error().message();
    conn->SetTimeout(kWait);
    // The headers promise 300000 bytes and ask for 100-continue, so the server answers before any
    // body is sent.
    ASSERT_TRUE(conn->Send(fmt::format("POST /kitchen/cgi-bin/epos/service.cgi HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                       "Content-Length: 300000\r\nExpect: 100-continue\r\n\r\n",
                                       port_))
                    .ok());
    // "100 Continue" says the handler has started reading the body.
    auto interim = conn->ReadReply();
    ASSERT_TRUE(interim.has_value()) << interim.error().message();
    ASSERT_EQ(interim->status, 100);
    // Only the start of the envelope follows. The body is left far short of its length, with the
    // connection held open.
    ASSERT_TRUE(conn->Send("<s:Envelope").ok());
    // The connections are kept in tills so they stay open through the stop; closing them would end
    // the bodies on their own.
    tills.push_back(std::move(*conn));
  }
  auto start = std::chrono::steady_clock::now();
  // Stop must return within five seconds, though 300 handlers are waiting on their bodies.
  service_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Each of the 300 handlers logs the same line, so the wait counts 300 of them.
  EXPECT_TRUE(WaitForLog("ERROR: epos read body failed: printer=kitchen err=read request body: connection closed\n",
                         kStalled));
  // No partial document reached the printer.
  EXPECT_EQ(kitchen_->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace varnel
