/*
 * Tests the ePOS-Print route handler and isStatusDocument by building till-style HTTP requests,
 * running ePOSHandler inline and checking the reply, the run log and the calls recorded by fake
 * printers. The fixture's Service maps "kitchen" to a FakeReceiptPrinter, which dials a real
 * loopback listener, and "legacy" to a SyncOnlyPrinter that offers only synchronous printing.
 * Drawer pulses, test pages and synchronous prints finish before the reply. An image sent to
 * kitchen is printed after the reply, so those tests wait on recorded calls or log lines instead
 * of reading them at once. The recorded call order, such as dial, status, print-with-conn, is what
 * pins down the handler's sequence.
 */
#include "routes/epos.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "printer/printer_state.h"
#include "raster/raster_image.h"
#include "support/epos_documents.h"
#include "support/fake_printer.h"
#include "support/service_log.h"
#include "support/temp_dir.h"
#include "service/service.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testsupport::EposResponse;
using testsupport::ImageDocument;
using testsupport::kEposSuccess;
using testsupport::Soap;
// Upper bound for every wait on work that may outlive the reply: WaitForCalls, WaitForLog and the
// listener's WaitForFinished.
constexpr auto kWait = 5s;

// An ePOS-Print request as tills send it: prefixed SOAP elements, the
// epos-print namespace, an image and a feed cut.
std::string imageDocument(int width, int height, const std::string& raster) {
  // The newline and indent put white space before the envelope, so every image test also checks
  // that a body not starting at its root element is accepted.
  return "\n  " + ImageDocument(width, height, raster);
}

// A receipt printer that records every call. The connection it dials is a
// real one to a loopback listener, so the handler's task can close it.
class FakeReceiptPrinter : public printer::EPrinter {
 public:
  // Filled in SetUp with the listener's address; Address and DialRasterImage both read it.
  std::string dialAddress;
  // Default-constructed errors are successes. dialErr stops DialRasterImage before any socket is
  // opened, asyncErr is returned by PrintRasterImageWithConn, syncErr by PrintRasterImage and
  // drawerErr by OpenCashBox.
  Error dialErr, asyncErr, syncErr, drawerErr;

  // With this true, image requests to kitchen are expected as dial, status, print-with-conn rather
  // than a PrintRasterImage call.
  bool DialsAhead() const override { return true; }

  std::string Address() const override { return dialAddress; }
  Error Ping() const override { return Error(); }
  // Any raw print would come back as an error, so a handler path that used it would show up as a
  // failed request.
  Error PrintRaw(std::span<const uint8_t>) const override { return Error::New("unexpected"); }
  // What CheckStatus answers; none: the printer tells nothing.
  std::optional<printer::PrinterStatus> status;
  // Records "status" before answering, so a refused receipt still shows the status call; an empty
  // optional is answered as plain print success.
  std::optional<printer::PrinterStatus> CheckStatus(net::Conn&) const override {
    record("status", nullptr, nullptr);
    return status;
  }
  Error OpenCashBox() const override {
    record("drawer", nullptr, nullptr);
    return drawerErr;
  }
  Error PrintRasterImage(raster::RasterImagePtr img) const override {
    record("print", img, nullptr);
    return syncErr;
  }
  // Unless dialErr is set, opens a real TCP connection with a one-second timeout, so the handler
  // receives a live connection it must close.
  Result<std::shared_ptr<net::Conn>> DialRasterImage() const override {
    record("dial", nullptr, nullptr);
    if (!dialErr.ok()) return Fail(dialErr);
    return net::Dial(dialAddress, 1s);
  }
  // Keeps the connection so tests can later check that the handler's task closed it.
  Error PrintRasterImageWithConn(std::shared_ptr<net::Conn> conn, raster::RasterImagePtr img) const override {
    record("print-with-conn", img, conn);
    return asyncErr;
  }

  // Each accessor copies under the lock, because the background print task records calls
  // concurrently.
  std::vector<std::string> calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  raster::RasterImagePtr lastImage() const {
    std::scoped_lock lock(mu_);
    return lastImage_;
  }
  std::shared_ptr<net::Conn> lastConn() const {
    std::scoped_lock lock(mu_);
    return lastConn_;
  }
  // Returns false if fewer than n calls arrive within kWait; the predicate also covers calls made
  // before waiting starts.
  bool WaitForCalls(size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
  }

 private:
  // A null image or connection leaves the earlier one in place, so a later "status" call does not
  // erase lastImage. notify_all wakes WaitForCalls.
  void record(std::string call, raster::RasterImagePtr img, std::shared_ptr<net::Conn> conn) const {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(call));
    if (img) lastImage_ = std::move(img);
    if (conn) lastConn_ = std::move(conn);
    changed_.notify_all();
  }
  // All state is mutable because the EPrinter overrides that record calls are const.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> calls_;
  mutable raster::RasterImagePtr lastImage_;
  mutable std::shared_ptr<net::Conn> lastConn_;
};

// A printer that can only print synchronously.
class SyncOnlyPrinter : public printer::EPrinter {
 public:
  Error syncErr;
  // Mutable so the const PrintRasterImage can count calls and keep the last image.
  mutable raster::RasterImagePtr printed;
  mutable int prints = 0;
  // A fixed address; the tests never dial it.
  std::string Address() const override { return "127.0.0.1:9"; }
  Error OpenCashBox() const override { return Error(); }
  Error Ping() const override { return Error(); }
  Error PrintRaw(std::span<const uint8_t>) const override { return Error::New("unexpected"); }
  Error PrintRasterImage(raster::RasterImagePtr img) const override {
    ++prints;
    printed = std::move(img);
    return syncErr;
  }
};

class EposTest : public ::testing::Test {
 protected:
  // The listener starts first because the fake printer's dialAddress needs its address. A failed
  // start aborts setup. The log goes to the temp dir, so LogText sees only this test's lines.
  void SetUp() override {
    auto fp = testsupport::FakePrinter::Start();
    ASSERT_TRUE(fp.has_value()) << fp.error().message();
    listener_ = std::move(*fp);
    printer_ = std::make_shared<FakeReceiptPrinter>();
    printer_->dialAddress = listener_->Address();
    s_.Log().SetPath(dir_.File("run.log"));
    // Map keys are matched exactly: the UnknownPrinter test shows "Kitchen" is not found.
    auto printers = std::make_shared<printer::PrinterMap>();
    (*printers)["kitchen"] = printer_;
    (*printers)["legacy"] = sync_;
    s_.ReplacePrinters(printers);
  }

  // Fills pathValues by hand because no router runs. The handler is called synchronously, but an
  // image print may still be running when this returns.
  http::ResponseWriter Do(const std::string& method, const std::string& name, const std::string& body) {
    http::Request r;
    r.method = method;
    r.path = "/" + name + "/cgi-bin/epos/service.cgi";
    r.rawQuery = "devid=local_printer&timeout=10000";
    r.target = r.path + "?" + r.rawQuery;
    r.pathValues["name"] = name;
    // This address reappears in the "epos request" log line that tests look for.
    r.remoteAddr = "192.0.2.10:41000";
    r.header.Set("Content-Type", "text/plain;charset=UTF-8");
    r.SetBody(body);
    http::ResponseWriter w;
    ePOSHandler(s_, w, r);
    return w;
  }

  std::string LogText() { return testsupport::LogText(s_); }
  // Waits for a line written by a background task.
  bool WaitForLog(const std::string& line) { return testsupport::WaitForLog(s_, line, 1, kWait); }

  // dir_ is declared before s_, so the service, whose log is inside dir_, is destroyed first.
  testsupport::TempDir dir_{"varnel-epos-"};
  Service s_;
  std::unique_ptr<testsupport::FakePrinter> listener_;
  std::shared_ptr<FakeReceiptPrinter> printer_;
  // Built at construction so SetUp can place it in the printer map as "legacy".
  std::shared_ptr<SyncOnlyPrinter> sync_ = std::make_shared<SyncOnlyPrinter>();
};

// Non-preflight replies allow only Content-Type; the preflight test passes its longer list.
void expectCORS(const http::ResponseWriter& w, const std::string& allowHeaders = "Content-Type") {
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), allowHeaders);
}

// Status replies are XML built by EposResponse from the success flag, the code and the status bit
// set, always with HTTP 200.
void expectEposResponse(const http::ResponseWriter& w, bool success, const std::string& code, uint32_t status) {
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(w.body(), EposResponse(success, code, status));
  expectCORS(w);
}

// Plain errors end with a newline and carry nosniff, which the success reply must not.
void expectPlainError(const http::ResponseWriter& w, int status, const std::string& text) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body(), text + "\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  expectCORS(w);
}

// The success body must match kEposSuccess byte for byte, 46 bytes long, and be sent as
// application/xml.
void expectSuccess(const http::ResponseWriter& w) {
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), kEposSuccess);
  EXPECT_EQ(w.body().size(), 46u);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/xml");
  EXPECT_FALSE(w.header().Has("X-Content-Type-Options"));
  expectCORS(w);
}

TEST_F(EposTest, PreflightForAnyNameIsAnswered) {
  // "missing" is not a configured printer, yet its preflight is still answered and nothing is
  // logged.
  for (const char* name : {"kitchen", "missing"}) {
    SCOPED_TRACE(name);
    http::ResponseWriter w = Do("OPTIONS", name, "");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    // The SDK's requests carry If-Modified-Since and SOAPAction as well.
    expectCORS(w, "Content-Type, If-Modified-Since, SOAPAction");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Private-Network"), "true");
    EXPECT_FALSE(w.header().Has("Content-Type"));
  }
  EXPECT_EQ(LogText(), "");
}

TEST_F(EposTest, OtherMethodsAreRefusedBeforeTheLookUp) {
  // Lowercase "post" is refused as well, so the method match is case-sensitive. An unknown name
  // still gets 405, not 404, so the method is checked before the printer is looked up.
  for (const char* method : {"GET", "PUT", "HEAD", "post"}) {
    SCOPED_TRACE(method);
    expectPlainError(Do(method, "missing", Soap("<pulse/>")), 405, "Method not allowed");
  }
  EXPECT_TRUE(printer_->calls().empty());
  EXPECT_EQ(LogText(), "");
}

TEST_F(EposTest, UnknownPrinter) {
  // The printer name is matched case-sensitively. The warning is logged, but no "epos request"
  // line, so the lookup comes before the request is logged.
  expectPlainError(Do("POST", "Kitchen", Soap("<pulse/>")), 404, "Printer not found");
  std::string log = LogText();
  EXPECT_NE(log.find("WARN: epos printer not found: Kitchen\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("epos request"), std::string::npos) << log;
}

TEST_F(EposTest, CommandDetectionIsCaseSensitiveAndOrdered) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> wantCalls;
    size_t wantBodySize;  // for the unsupported log line
  };
  // The empty body logs body_size=0. The capitalised words match no command, and a pulse decides
  // the command even when the text asks for a test print.
  const Case cases[] = {
      {"empty body", "", {}, 0},
      {"capitalised words", Soap("<text>Image TEST PRINT Pulse</text>"), {}, 0},
      {"pulse wins over test print", Soap("<pulse drawer=\"drawer_1\" time=\"pulse_100\"/><text>Test print</text>"),
       {"drawer"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseWriter w = Do("POST", "kitchen", c.body);
    EXPECT_EQ(printer_->calls(), c.wantCalls);
    if (c.wantCalls.empty()) {
      expectPlainError(w, 500, "Unsupported command");
      std::string want = "WARN: unsupported epos command: printer=kitchen body_size=" +
                         std::to_string(c.body.size()) + "\n";
      EXPECT_NE(LogText().find(want), std::string::npos) << LogText();
    } else {
      expectSuccess(w);
    }
  }
  // The request line carries the remote address set in Do.
  EXPECT_NE(LogText().find("INFO: epos request: remote=192.0.2.10:41000 printer=kitchen\n"), std::string::npos);
}

TEST_F(EposTest, DrawerPulse) {
  // A pulse opens the drawer and replies success without printing anything.
  expectSuccess(Do("POST", "kitchen", Soap("<pulse drawer=\"drawer_1\" time=\"pulse_100\"/>")));
  EXPECT_NE(LogText().find("INFO: epos cash drawer opened: printer=kitchen\n"), std::string::npos);

  // The error stays set for the rest of this test; each test gets a fresh fixture.
  printer_->drawerErr = Error::New(ErrorKind::kNetwork, "dial tcp 127.0.0.1:9: connect: connection refused");
  expectPlainError(Do("POST", "kitchen", Soap("<pulse/>")), 500, "Failed to open cash drawer");
  EXPECT_NE(LogText().find("ERROR: epos open cash box failed: printer=kitchen err=dial tcp 127.0.0.1:9: "
                           "connect: connection refused\n"),
            std::string::npos);
}

TEST_F(EposTest, TestPrintPrintsTheTestPageAndWaits) {
  // A test print goes through PrintRasterImage and waits for it; the page is 576 by 320 pixels.
  expectSuccess(Do("POST", "kitchen", Soap("<text>Test print&#10;</text><cut type=\"feed\"/>")));
  ASSERT_EQ(printer_->calls(), std::vector<std::string>{"print"});
  ASSERT_TRUE(printer_->lastImage());
  EXPECT_EQ(printer_->lastImage()->Width, 576);
  EXPECT_EQ(printer_->lastImage()->Height, 320);
  EXPECT_NE(LogText().find("INFO: epos test page printed: printer=kitchen\n"), std::string::npos);

  // Because the test page is printed before the reply, a print error becomes a 500.
  printer_->syncErr = Error::New(ErrorKind::kNetwork, "dial tcp 127.0.0.1:9: i/o timeout");
  expectPlainError(Do("POST", "kitchen", Soap("<text>Test print</text>")), 500, "Failed to print test page");
  EXPECT_NE(LogText().find("ERROR: epos test page failed: printer=kitchen err=dial tcp 127.0.0.1:9: i/o timeout\n"),
            std::string::npos);
}

TEST_F(EposTest, AcceptedImageIsPrintedOnTheDialledConnectionAfterTheReply) {
  // 512 pixels wide is 64 bytes a row, so three rows are 192 bytes. Setting the first and last
  // bytes catches truncated or reordered content.
  std::string raster(64 * 3, '\0');
  raster[0] = '\x80';
  raster[64 * 3 - 1] = '\x01';
  http::ResponseWriter w = Do("POST", "kitchen", imageDocument(512, 3, raster));
  expectSuccess(w);
  // The three calls may follow the reply, so the test waits for them before reading the list.
  ASSERT_TRUE(printer_->WaitForCalls(3));
  EXPECT_EQ(printer_->calls(), (std::vector<std::string>{"dial", "status", "print-with-conn"}));
  raster::RasterImagePtr img = printer_->lastImage();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Width, 512);
  EXPECT_EQ(img->Height, 3);
  EXPECT_EQ(std::string(img->Content.begin(), img->Content.end()), raster);
  // The log line is written after the print returns, so waiting for it orders the connection
  // checks that follow.
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen\n")) << LogText();
  // The task closes the connection it was given.
  ASSERT_TRUE(printer_->lastConn());
  EXPECT_TRUE(printer_->lastConn()->closed());
  EXPECT_TRUE(listener_->WaitForFinished(0, kWait));
  std::string log = LogText();
  // The request line must come before the accepted line.
  EXPECT_LT(log.find("INFO: epos request: remote=192.0.2.10:41000 printer=kitchen\n"),
            log.find("INFO: epos image accepted: printer=kitchen\n"));
}

TEST_F(EposTest, AsyncPrintFailureOnlyShowsInTheLog) {
  printer_->asyncErr = Error::New(ErrorKind::kNetwork, "write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe");
  // An 8-pixel row is one byte. The reply is success although the later print fails.
  expectSuccess(Do("POST", "kitchen", imageDocument(8, 1, std::string(1, '\xFF'))));
  ASSERT_TRUE(WaitForLog("ERROR: epos async print image failed: printer=kitchen "
                         "err=write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe\n"))
      << LogText();
  // The connection is closed even when the print on it fails.
  EXPECT_TRUE(printer_->lastConn()->closed());
}

TEST_F(EposTest, UnreachablePrinterRefusesTheImage) {
  printer_->dialErr = Error::New(ErrorKind::kNetwork, "dial tcp 127.0.0.1:9: connect: connection refused");
  expectPlainError(Do("POST", "kitchen", imageDocument(8, 1, "\x01")), 500, "Failed to reach printer");
  // A failed dial stops the request at once: no status check, no print and no accepted line.
  EXPECT_EQ(printer_->calls(), std::vector<std::string>{"dial"});
  EXPECT_NE(LogText().find("ERROR: epos dial image failed: printer=kitchen err=dial tcp 127.0.0.1:9: connect: "
                           "connection refused\n"),
            std::string::npos);
  EXPECT_EQ(LogText().find("accepted"), std::string::npos);
}

TEST_F(EposTest, UndecodableImageIsRefusedBeforeDialling) {
  // Each body fails to decode: invalid XML, a root other than the envelope, white space inside the
  // Base64, a unit in the width, and the word "image" with no image element.
  const std::pair<const char*, std::string> cases[] = {
      {"not XML", "image"},
      {"wrong root", "<Letter><Body><epos-print><image width=\"8\" height=\"1\">AQ==</image></epos-print></Body></Letter>"},
      {"indented Base64", Soap("<image width=\"8\" height=\"1\">  AQ==</image>")},
      {"width with unit", Soap("<image width=\"8px\" height=\"1\">AQ==</image>")},
      // Nothing would be printed after a success reply.
      {"the word image, no image element", Soap("<text>image of the day</text><cut type=\"feed\"/>")},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    expectPlainError(Do("POST", "kitchen", body), 500, "Failed to parse image data");
  }
  // Decoding comes before dialling, so no printer call is made for any case.
  EXPECT_TRUE(printer_->calls().empty());
  EXPECT_NE(LogText().find("ERROR: epos parse image failed: printer=kitchen err=failed to unmarshal SOAP envelope: "),
            std::string::npos);
  EXPECT_NE(LogText().find("ERROR: epos parse image failed: printer=kitchen err=no image element in the document\n"),
            std::string::npos);
  EXPECT_EQ(LogText().find("accepted"), std::string::npos);
}

TEST_F(EposTest, PrinterWithoutAsyncOperationsPrintsBeforeTheReply) {
  // 16 pixels are two bytes a row. The legacy printer prints before the reply, so its error is
  // returned to the caller.
  expectSuccess(Do("POST", "legacy", imageDocument(16, 1, "\xAA\x55")));
  EXPECT_EQ(sync_->prints, 1);
  ASSERT_TRUE(sync_->printed);
  EXPECT_EQ(sync_->printed->Width, 16);
  EXPECT_NE(LogText().find("INFO: epos image printed: printer=legacy\n"), std::string::npos);

  sync_->syncErr = Error::New("paper out");
  expectPlainError(Do("POST", "legacy", imageDocument(16, 1, "\xAA\x55")), 500, "Failed to print image");
  EXPECT_NE(LogText().find("ERROR: epos print image failed: printer=legacy err=paper out\n"), std::string::npos);
}


TEST(EposStatusDocument, OnlyAnEposPrintElementWithoutCommandsIsOne) {
  const std::string sdk =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"></epos-print>"
      "</s:Body></s:Envelope>";
  // Only an empty epos-print inside the envelope's Body counts, whatever the prefixes or
  // namespaces, with a declaration or white space around it.
  const std::pair<const char*, std::string> yes[] = {
      {"the SDK's document", sdk},
      {"declaration and white space", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + sdk + "\n"},
      {"other prefixes, empty element",
       "<soapenv:Envelope xmlns:soapenv=\"urn:x\"><soapenv:Body><e:epos-print xmlns:e=\"urn:y\"/>"
       "</soapenv:Body></soapenv:Envelope>"},
  };
  for (const auto& [name, body] : yes) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isStatusDocument(body));
  }
  // A command inside, a wrong structure or extra size rules a document out; the SDK's document
  // plus 5000 spaces is rejected for size alone.
  const std::pair<const char*, std::string> no[] = {
      {"empty", ""},
      {"a command", Soap("<feed line=\"1\"/>")},
      {"not XML", "<s:Envelope><s:Body><epos-print>"},
      {"no epos-print element", "<s:Envelope><s:Body></s:Body></s:Envelope>"},
      {"another root", "<Letter><Body><epos-print/></Body></Letter>"},
      {"epos-print outside the body", "<s:Envelope><epos-print/></s:Envelope>"},
      {"too large to be one", sdk + std::string(5000, ' ')},
  };
  for (const auto& [name, body] : no) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isStatusDocument(body));
  }
}

TEST_F(EposTest, StatusRequestIsAnsweredFromAConnectionOfItsOwn) {
  // The printer is reached but tells nothing: print success.
  expectEposResponse(Do("POST", "kitchen", Soap("")), true, "", 2);
  EXPECT_EQ(printer_->calls(), (std::vector<std::string>{"dial", "status"}));
  // The connection opened for the status check is closed before the reply.
  ASSERT_TRUE(listener_->WaitForFinished(0, kWait));  // closed again at once

  // Warnings beside print success, and off line without a cause, are
  // answered as they are; paper end and an open cover as a receipt's
  // refusal (ReceiptIsRefusedWhenThePrinterCannotPrintIt).
  printer_->status = printer::DecodeStatus(0x12, 0x12, 0x1E);  // paper near end
  // Paper near end keeps success and adds 131072 to bit 2, 131074 in all.
  expectEposResponse(Do("POST", "kitchen", Soap("")), true, "", 2 | 131072);
  printer_->status = printer::DecodeStatus(0x1A, 0x12, 0x12);  // off line
  // Off line without a cause comes back as 8, with no success bit.
  expectEposResponse(Do("POST", "kitchen", Soap("")), true, "", 8);

  printer_->dialErr = Error::New(ErrorKind::kNetwork, "dial tcp 127.0.0.1:9: connect: connection refused");
  // A failed dial becomes EX_BADPORT with status 1 rather than an HTTP error.
  expectEposResponse(Do("POST", "kitchen", Soap("")), false, "EX_BADPORT", 1);
  // Tills poll it every few seconds: nothing reaches the run log.
  EXPECT_EQ(LogText(), "");

  // A printer without the asynchronous operations is pinged.
  expectEposResponse(Do("POST", "legacy", Soap("")), true, "", 2);
}

// A printer that stops at paper end or an open cover goes off line; some
// report the sensor first and stay on line. Either way the receipt is
// refused, and a till's status request gets the same answer, without the
// print success bit.
TEST_F(EposTest, ReceiptIsRefusedWhenThePrinterCannotPrintIt) {
  // bits is the status value expected in the XML reply for both the refused image and the status
  // request.
  struct Case {
    const char* name;
    printer::PrinterStatus status;
    std::string code;
    uint32_t bits;
    std::string log;
  };
  // Paper end off line gives 8|131072|524288; cover open off line gives 8|32, or 40.
  const Case cases[] = {
      {"paper end, off line", printer::DecodeStatus(0x1A, 0x32, 0x7E), "EPTR_REC_EMPTY", 8 | 131072 | 524288,
       "WARN: epos receipt refused: printer=kitchen err=printer reports paper end\n"},
      {"paper end, on line", printer::DecodeStatus(0x12, 0x12, 0x72), "EPTR_REC_EMPTY", 524288,
       "WARN: epos receipt refused: printer=kitchen err=printer reports paper end\n"},
      {"cover open, off line", printer::DecodeStatus(0x1A, 0x16, 0x12), "EPTR_COVER_OPEN", 8 | 32,
       "WARN: epos receipt refused: printer=kitchen err=printer reports cover open\n"},
      {"cover open, on line", printer::DecodeStatus(0x12, 0x16, 0x12), "EPTR_COVER_OPEN", 32,
       "WARN: epos receipt refused: printer=kitchen err=printer reports cover open\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printer_->status = c.status;
    size_t before = printer_->calls().size();
    // A refused receipt gets an XML reply with the printer's code, not a plain 500.
    expectEposResponse(Do("POST", "kitchen", imageDocument(8, 1, "\x01")), false, c.code, c.bits);
    std::vector<std::string> calls = printer_->calls();
    // Only the calls made by this request are compared: dial and status, never a print.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
              (std::vector<std::string>{"dial", "status"}));
    EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
    expectEposResponse(Do("POST", "kitchen", Soap("")), false, c.code, c.bits);
  }
  EXPECT_EQ(LogText().find("accepted"), std::string::npos);

  // Paper near end prints, with a warning.
  printer_->status = printer::PrinterStatus{printer::State::kPaperLow, 131074};
  expectSuccess(Do("POST", "kitchen", imageDocument(8, 1, "\x01")));
  // The image is still accepted and printed after the reply; the warning only marks the low paper.
  ASSERT_TRUE(WaitForLog("INFO: epos image printed asynchronously: printer=kitchen\n"));
  EXPECT_NE(LogText().find("WARN: epos printer paper near end: printer=kitchen\n"), std::string::npos);
}

}  // namespace
}  // namespace varnel
