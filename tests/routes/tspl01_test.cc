/*
 * Tests the price-label route in two layers. The first covers the pure functions that decode a
 * JSON label list, measure and centre names, and render labels into a TSPL program. The second
 * runs tsplHandler01 against a Service whose only printer, if any, is a RecordingPrinter
 * registered as "xp-236b". The handler tests follow one request path: method check, body decode,
 * empty-list check, printer lookup, then a single PrintRaw of the whole program, with each step
 * giving its own reply and log line. Every non-empty expected program starts once with kPreamble.
 */
#include "routes/tspl01.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

// Each line ends in CRLF and the block ends with CLS, so the first label draws on a cleared
// buffer.
const std::string kPreamble =
    "SIZE 40 mm, 30 mm\r\nGAP 2 mm, 0\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nOFFSET 0 mm\r\n"
    "SET PEEL OFF\r\nSET CUTTER OFF\r\nSET PARTIAL_CUTTER OFF\r\nSET TEAR ON\r\nDENSITY 8\r\n"
    "SPEED 4\r\nCLS\r\n";

// Records what PrintRaw is given and fails when told to.
class RecordingPrinter : public printer::EPrinter {
 public:
  // Every PrintRaw returns fail_, which lets a test script a printer failure; a
  // default-constructed Error lets the print succeed.
  explicit RecordingPrinter(Error fail = Error()) : fail_(std::move(fail)) {}
  std::string Address() const override { return "127.0.0.1:9100"; }
  // Every operation except PrintRaw returns an error, so a handler that called any other one would
  // get a failure back.
  Error OpenCashBox() const override { return Error::New("unexpected"); }
  Error Ping() const override { return Error::New("unexpected"); }
  Error PrintRasterImage(raster::RasterImagePtr) const override { return Error::New("unexpected"); }
  Error PrintRaw(std::span<const uint8_t> data) const override {
    // PrintRaw is const, hence the mutable members; the lock makes PrintRaw and raw() work on one
    // list.
    std::scoped_lock lock(mu_);
    raw_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return fail_;
  }
  // Returns a copy taken under the lock, so the test holds a snapshot rather than a view into
  // raw_.
  std::vector<std::string> raw() const {
    std::scoped_lock lock(mu_);
    return raw_;
  }

 private:
  Error fail_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> raw_;
};

// A service with a run log in a temporary file and the given label printer.
class LabelService {
 public:
  explicit LabelService(std::shared_ptr<printer::EPrinter> labelPrinter) {
    s_.Log().SetPath(dir_.File("run.log"));
    auto printers = std::make_shared<printer::PrinterMap>();
    // The handler looks the label printer up under "xp-236b"; a null printer leaves the map empty,
    // so that lookup fails.
    if (labelPrinter) (*printers)["xp-236b"] = std::move(labelPrinter);
    s_.ReplacePrinters(printers);
  }

  http::ResponseWriter Do(const std::string& method, const std::string& body) {
    http::Request r;
    r.method = method;
    r.path = "/tspl/label01";
    r.target = r.path;
    r.remoteAddr = "192.0.2.7:50123";
    r.SetBody(body);
    http::ResponseWriter w;
    tsplHandler01(s_, w, r);
    return w;
  }

  // Reads the whole run log from disk; the result is empty when nothing was written.
  std::string LogText() {
    std::ifstream in(dir_ / "run.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  testsupport::TempDir dir_{"varnel-tspl01-"};
  Service s_;
};

// "Milk" is 4 wide, so its x is 160 − 6·4 = 136. The 13-digit barcode prints as EAN13, the price
// gets a dollar sign and two decimals, and copies 2 give PRINT 2,1. A single label ends at PRINT
// with no trailing CLS.
TEST(Tspl01, WorkedExampleProgram) {
  label01List labels = {{"Milk", "6901234567892", 2.5, 2}};
  EXPECT_EQ(toTSPL(labels), kPreamble +
                                "TEXT 136,10,\"TSS24.BF2\",0,1,1,\"Milk\"\r\n"
                                "BARCODE 60,60,\"EAN13\",60,1,0,2,2,\"6901234567892\"\r\n"
                                "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$2.50\"\r\n"
                                "PRINT 2,1\r\n");
}

// An empty list yields no program at all, not even the preamble.
TEST(Tspl01, EmptyListGivesEmptyProgram) { EXPECT_EQ(toTSPL(label01List{}), ""); }

// With several labels, CLS follows every PRINT, the last one included. Copies 0 and -4 both print
// once, and an empty barcode adds no BARCODE line.
TEST(Tspl01, SeveralLabelsEachEndWithPrintAndCls) {
  label01List labels = {{"A", "", 1, 0}, {"B", "", 2, 3}, {"C", "", 3, -4}};
  EXPECT_EQ(toTSPL(labels), kPreamble +
                                "TEXT 154,10,\"TSS24.BF2\",0,1,1,\"A\"\r\n"
                                "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$1.00\"\r\n"
                                "PRINT 1,1\r\nCLS\r\n"
                                "TEXT 154,10,\"TSS24.BF2\",0,1,1,\"B\"\r\n"
                                "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$2.00\"\r\n"
                                "PRINT 3,1\r\nCLS\r\n"
                                "TEXT 154,10,\"TSS24.BF2\",0,1,1,\"C\"\r\n"
                                "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$3.00\"\r\n"
                                "PRINT 1,1\r\nCLS\r\n");
}

struct CentreCase {
  const char* name;
  std::string text;
  int wantLength;
  int wantX;
};

// x is 160 minus 6 per display unit, floored at 0: 26 ASCII letters give 160 − 156 = 4, while 27
// would give −2 and become 0. ASCII counts 1 and any other character counts 2, whatever its byte
// length. A byte outside a valid sequence counts 2 on its own, so "a\x80b" measures 1 + 2 + 1 = 4.
TEST(Tspl01, DisplayLengthAndCentring) {
  const CentreCase cases[] = {
      {"empty", "", 0, 160},
      {"one ASCII", "x", 1, 154},
      {"26 ASCII", std::string(26, 'a'), 26, 4},
      {"27 ASCII is wider than the label", std::string(27, 'a'), 27, 0},
      {"far too long", std::string(200, 'a'), 200, 0},
      {"accented letter counts 2", "Caf\xC3\xA9", 5, 130},
      {"two Chinese characters", "\xE7\x89\x9B\xE5\xA5\xB6", 4, 136},
      {"four-byte character counts 2", "\xF0\x9F\x8D\xBA", 2, 148},
      {"stray continuation byte is one wide character", "a\x80" "b", 4, 136},
      {"truncated sequence counts each byte", "\xE7\x89", 4, 136},
      {"overlong encoding is invalid bytes", "\xC0\xAF", 4, 136},
  };
  for (const CentreCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getTextDisplayLength(c.text), c.wantLength);
    EXPECT_EQ(calculateCenterX(c.text), c.wantX);
  }
}

struct LineCase {
  const char* name;
  label01 label;
  std::vector<std::string> want;
};

// Centring uses the UTF-8 text, while the printed name is converted. A name that fails conversion
// prints empty, yet it is still placed at 148 as if it were 2 wide. A BARCODE line is written only
// for a barcode of exactly 13 characters, digits or not. Quotes become \["] and CR and LF are
// dropped, but all 14 raw characters still count, giving x = 160 − 84 = 76.
TEST(Tspl01, LabelLines) {
  const LineCase cases[] = {
      {"Chinese name in GB18030",
       {"\xE7\x89\x9B\xE5\xA5\xB6", "", 0, 0},
       {"TEXT 136,10,\"TSS24.BF2\",0,1,1,\"\xC5\xA3\xC4\xCC\"", "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$0.00\""}},
      {"accented name in GB18030",
       {"Caf\xC3\xA9", "", 0, 0},
       {"TEXT 130,10,\"TSS24.BF2\",0,1,1,\"Caf\xA8\xA6\"", "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$0.00\""}},
      {"12-digit barcode is not printed",
       {"", "690123456789", 0, 0},
       {"TEXT 160,10,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$0.00\""}},
      {"14-digit barcode is not printed",
       {"", "69012345678921", 0, 0},
       {"TEXT 160,10,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$0.00\""}},
      {"13 letters are printed as they are",
       {"", "ABCDEFGHIJKLM", 0, 0},
       {"TEXT 160,10,\"TSS24.BF2\",0,1,1,\"\"", "BARCODE 60,60,\"EAN13\",60,1,0,2,2,\"ABCDEFGHIJKLM\"",
        "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$0.00\""}},
      {"quote and line breaks in the name stay inside one command",
       {"5\" \"nail\"\r\nbox", "", 1, 0},
       {"TEXT 76,10,\"TSS24.BF2\",0,1,1,\"5\\[\"] \\[\"]nail\\[\"]box\"",
        "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$1.00\""}},
      {"name that is not UTF-8 prints empty",
       {"\xFF", "", 1, 0},
       {"TEXT 148,10,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 80,160,\"TSS24.BF2\",0,2,2,\"$1.00\""}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toTSPL(c.label), c.want);
  }
}

TEST(Tspl01, PriceRoundsTheExactValueHalfToEven) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "$2.50"},   {0, "$0.00"},     {-1.5, "$-1.50"},     {2.345, "$2.35"},
      {1.005, "$1.00"}, {0.125, "$0.12"}, {0.375, "$0.38"},     {12500, "$12500.00"},
      {2.675, "$2.67"}, {1e15, "$1000000000000000.00"},
  };
  for (const auto& [price, want] : cases) {
    SCOPED_TRACE(want);
    // The price is always the last line returned for a label.
    std::vector<std::string> lines = toTSPL(label01{"", "", price, 0});
    EXPECT_EQ(lines.back(), std::string("TEXT 80,160,\"TSS24.BF2\",0,2,2,\"") + want + "\"");
  }
}

// Copies below 1 print once, and so does a label with no copies field.
TEST(Tspl01, CopiesBelowOnePrintOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"copies":0}])", "PRINT 1,1\r\n"},
      {R"([{"copies":-2}])", "PRINT 1,1\r\n"},
      {R"([{"name":"x"}])", "PRINT 1,1\r\n"},
      {R"([{"copies":3}])", "PRINT 3,1\r\n"},
  };
  for (const auto& [body, wantTail] : cases) {
    SCOPED_TRACE(body);
    auto labels = decodeLabel01List(body);
    ASSERT_TRUE(labels.has_value()) << labels.error().message();
    std::string program = toTSPL(*labels);
    // Keeps substr from running on a program shorter than the expected tail.
    ASSERT_GE(program.size(), std::string(wantTail).size());
    EXPECT_EQ(program.substr(program.size() - std::string(wantTail).size()), wantTail);
  }
}

// Only the first JSON value is read, so trailing garbage is ignored. Unknown keys are skipped, a
// null element becomes a default label, a null price stays 0, and an integral number is accepted
// as a price.
TEST(Tspl01, DecodeReadsFieldsAndOnlyTheFirstValue) {
  auto labels = decodeLabel01List(
      " [{\"name\":\"Milk\",\"barcode\":\"6901234567892\",\"price\":2,\"copies\":2,\"extra\":[1]},"
      " null, {\"price\":null}] trailing garbage {");
  ASSERT_TRUE(labels.has_value()) << labels.error().message();
  ASSERT_EQ(labels->size(), 3u);
  EXPECT_EQ((*labels)[0].Name, "Milk");
  EXPECT_EQ((*labels)[0].Barcode, "6901234567892");
  EXPECT_EQ((*labels)[0].Price, 2.0);
  EXPECT_EQ((*labels)[0].Copies, 2);
  EXPECT_EQ((*labels)[1].Name, "");
  EXPECT_EQ((*labels)[2].Price, 0.0);
}

// Types are strict: a string is never read as a number, and a fractional copies count is rejected.
// Empty or blank input fails with EOF, and an unclosed array fails with unexpected EOF.
TEST(Tspl01, DecodeRejectsWhatIsNotALabelList) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {"{}", "cannot unmarshal object"},
      {"[{\"name\":\"x\"}", "unexpected EOF"},
      {"[1]", "cannot unmarshal number"},
      {R"([{"price":"2.50"}])", "cannot unmarshal string"},
      {R"([{"copies":1.5}])", "cannot unmarshal number"},
      {R"([{"copies":"2"}])", "cannot unmarshal string"},
      {R"([{"name":5}])", "cannot unmarshal number"},
      {"\"labels\"", "cannot unmarshal string"},
      {"nope", "invalid character"},
  };
  for (const auto& [body, wantText] : cases) {
    SCOPED_TRACE(body);
    auto labels = decodeLabel01List(body);
    ASSERT_FALSE(labels.has_value());
    EXPECT_NE(labels.error().message().find(wantText), std::string::npos) << labels.error().message();
  }
}

// null decodes like an empty array, so both reach the handler's empty-labels reply.
TEST(Tspl01, EmptyListsDecodeEmpty) {
  for (const char* body : {"[]", "null", " null "}) {
    SCOPED_TRACE(body);
    auto labels = decodeLabel01List(body);
    ASSERT_TRUE(labels.has_value());
    EXPECT_TRUE(labels->empty());
  }
}

TEST(Tspl01, FailedToPrintReplyEscapesOnlyWhatBreaksJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"dial tcp 127.0.0.1:9100: connect: connection refused",
       R"({"success":false,"msg":"Failed to print: dial tcp 127.0.0.1:9100: connect: connection refused"})"},
      {"dial tcp <a&b>:9100: i/o timeout",
       R"({"success":false,"msg":"Failed to print: dial tcp <a&b>:9100: i/o timeout"})"},
      {"dial tcp \"lab\\el\":9100:\nline\ttab\x01",
       R"({"success":false,"msg":"Failed to print: dial tcp \"lab\\el\":9100:\nline\ttab\u0001"})"},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(failedToPrintReply(err), want);
  }
}

// Every reply checked with this helper, errors included, must carry these three CORS headers.
void expectCORS(const http::ResponseWriter& w) {
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), "Content-Type");
}

// Error replies are JSON text sent as text/plain with nosniff and a trailing newline, and they
// never carry the private-network grant.
void expectPlainError(const http::ResponseWriter& w, int status, const std::string& json) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body(), json + "\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  expectCORS(w);
  EXPECT_FALSE(w.header().Has("Access-Control-Allow-Private-Network"));
}

// The preflight neither decodes the body nor logs, and it sets no Content-Type.
TEST(Tspl01Handler, PreflightAnswersWithoutReadingAnything) {
  LabelService svc(nullptr);
  http::ResponseWriter w = svc.Do("OPTIONS", "garbage");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  expectCORS(w);
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_FALSE(w.header().Has("Content-Type"));
  EXPECT_EQ(svc.LogText(), "");
}

TEST(Tspl01Handler, MethodsOtherThanPostAreRefused) {
  auto p = std::make_shared<RecordingPrinter>();
  LabelService svc(p);
  // Method matching is case-sensitive, so "post" is refused too. No refused request reaches the
  // printer or the log.
  for (const char* method : {"GET", "PUT", "DELETE", "HEAD", "post"}) {
    SCOPED_TRACE(method);
    http::ResponseWriter w = svc.Do(method, R"([{"name":"x"}])");
    expectPlainError(w, 405, R"({"success":false,"msg":"Method not allowed"})");
  }
  EXPECT_TRUE(p->raw().empty());
  EXPECT_EQ(svc.LogText(), "");
}

// Decoding and the empty check come before the printer lookup, so these replies appear even with
// no printer configured. Each request still gets its INFO line first.
TEST(Tspl01Handler, BadBodiesAreRefusedBeforeThePrinterIsLookedUp) {
  struct Case {
    const char* body;
    const char* wantReply;
    const char* wantLog;
  };
  const Case cases[] = {
      {"", R"({"success":false,"msg":"Invalid request body"})",
       "WARN: tspl01 invalid request body from 192.0.2.7:50123: EOF\n"},
      {"{}", R"({"success":false,"msg":"Invalid request body"})",
       "WARN: tspl01 invalid request body from 192.0.2.7:50123: json: cannot unmarshal object"},
      {R"([{"price":"1"}])", R"({"success":false,"msg":"Invalid request body"})",
       "WARN: tspl01 invalid request body from 192.0.2.7:50123: json: cannot unmarshal string"},
      {"[]", R"({"success":false,"msg":"No labels provided"})", "WARN: tspl01 empty labels from 192.0.2.7:50123\n"},
      {"null", R"({"success":false,"msg":"No labels provided"})",
       "WARN: tspl01 empty labels from 192.0.2.7:50123\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LabelService svc(nullptr);  // no printer: these replies come first
    http::ResponseWriter w = svc.Do("POST", c.body);
    expectPlainError(w, 400, c.wantReply);
    std::string log = svc.LogText();
    EXPECT_NE(log.find("INFO: tspl01 request: remote=192.0.2.7:50123\n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
  }
}

// Every occurrence of a known key is type-checked, so a bad value fails whether a good one comes
// before or after it. Among valid occurrences the last one wins, as with "Tea" at 2.5. A later
// null for copies leaves the label printing once, as with copies 0. Repeated keys that a label
// does not have are not checked.
TEST(Tspl01Handler, EveryOccurrenceOfARepeatedKeyMustHaveItsType) {
  struct Case {
    const char* body;
    const char* wantLog;  // empty: printed
    label01List wantLabels;
  };
  const Case cases[] = {
      {R"([{"price":"x","price":1}])", "json: cannot unmarshal string into field price of type float64\n", {}},
      {R"([{"price":1,"price":"x"}])", "json: cannot unmarshal string into field price of type float64\n", {}},
      {R"([{"copies":1.5,"copies":2}])", "json: cannot unmarshal number into field copies of type int64\n", {}},
      {R"([{"name":"a"},{"name":"b","name":7,"name":"c"}])",
       "json: cannot unmarshal number into field name of type string\n", {}},
      {R"([{"name":"Milk","price":1,"name":"Tea","price":2.5}])", "", {{"Tea", "", 2.5, 0}}},
      {R"([{"price":null,"price":2},{"copies":3,"copies":null}])", "", {{"", "", 2, 0}, {"", "", 0, 0}}},
      // Keys a label does not have are not read.
      {R"([{"extra":1,"extra":"x","name":"Milk"}])", "", {{"Milk", "", 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = std::make_shared<RecordingPrinter>();
    LabelService svc(p);
    http::ResponseWriter w = svc.Do("POST", c.body);
    std::string log = svc.LogText();
    // An empty wantLog marks a case that must print.
    if (*c.wantLog != '\0') {
      expectPlainError(w, 400, R"({"success":false,"msg":"Invalid request body"})");
      EXPECT_NE(log.find(std::string("WARN: tspl01 invalid request body from 192.0.2.7:50123: ") + c.wantLog),
                std::string::npos)
          << log;
      EXPECT_TRUE(p->raw().empty());
    } else {
      EXPECT_EQ(w.status(), 200) << w.body() << log;
      ASSERT_EQ(p->raw().size(), 1u);
      EXPECT_EQ(p->raw()[0], toTSPL(c.wantLabels));
    }
  }
}

// A missing printer is answered with 400, like the body errors, and logged as an ERROR that names
// the key.
TEST(Tspl01Handler, MissingLabelPrinter) {
  LabelService svc(nullptr);
  http::ResponseWriter w = svc.Do("POST", R"([{"name":"Milk"}])");
  expectPlainError(w, 400, R"({"success":false,"msg":"Printer not found"})");
  EXPECT_NE(svc.LogText().find("ERROR: tspl01 printer not found: xp-236b\n"), std::string::npos);
}

// The reply is exactly 52 bytes, a success JSON with no trailing newline, and it carries no
// nosniff header, unlike the error replies.
TEST(Tspl01Handler, PrintsTheWholeListInOneWrite) {
  auto p = std::make_shared<RecordingPrinter>();
  LabelService svc(p);
  http::ResponseWriter w = svc.Do("POST", R"([{"name":"Milk","barcode":"6901234567892","price":2.5,"copies":2}])");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"success":true,"msg":"Labels printed successfully"})");
  EXPECT_EQ(w.body().size(), 52u);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.header().Has("X-Content-Type-Options"));
  expectCORS(w);
  ASSERT_EQ(p->raw().size(), 1u);
  EXPECT_EQ(p->raw()[0], toTSPL(label01List{{"Milk", "6901234567892", 2.5, 2}}));
  std::string log = svc.LogText();
  EXPECT_NE(log.find("INFO: tspl01 request: remote=192.0.2.7:50123\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: tspl01 printed: labels=1\n"), std::string::npos) << log;
}

// A printer failure gives 500 with the error text escaped into msg. The three labels still went
// out as a single PrintRaw call, and the log records the label count.
TEST(Tspl01Handler, PrintFailureRepliesWithTheEscapedError) {
  const std::pair<const char*, const char*> cases[] = {
      {"dial tcp 127.0.0.1:9100: connect: connection refused",
       R"({"success":false,"msg":"Failed to print: dial tcp 127.0.0.1:9100: connect: connection refused"})"},
      {"dial tcp \"shelf\":9100: lookup failed",
       R"({"success":false,"msg":"Failed to print: dial tcp \"shelf\":9100: lookup failed"})"},
  };
  for (const auto& [errText, wantReply] : cases) {
    SCOPED_TRACE(errText);
    auto p = std::make_shared<RecordingPrinter>(Error::New(ErrorKind::kNetwork, errText));
    LabelService svc(p);
    http::ResponseWriter w = svc.Do("POST", R"([{"name":"a"},{"name":"b"},{"name":"c"}])");
    expectPlainError(w, 500, wantReply);
    EXPECT_EQ(p->raw().size(), 1u);
    EXPECT_NE(svc.LogText().find(std::string("ERROR: tspl01 print failed: labels=3 err=") + errText + "\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace varnel
