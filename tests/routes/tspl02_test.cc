/*
 * Tests the order-item label route. decodeLabel02List reads a JSON list of order items, and
 * toTSPL02 renders each item into fixed TEXT lines, using a time read from a clock the caller
 * supplies. priceText02 formats the price by currency code, and gb18030 converts text for the
 * printer. A final test runs tsplHandler02 over a Service with one RecordingPrinter: the route
 * shares tspl01's request flow, but it logs as tspl02 and prints the order-item program. localTime
 * pins the clock to a chosen local hour and minute, so the printed time is fixed.
 */
#include "routes/tspl02.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

using Clock = std::chrono::system_clock;

// The same preamble as the price labels; every non-empty program starts with it once.
const std::string kPreamble =
    "SIZE 40 mm, 30 mm\r\nGAP 2 mm, 0\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nOFFSET 0 mm\r\n"
    "SET PEEL OFF\r\nSET CUTTER OFF\r\nSET PARTIAL_CUTTER OFF\r\nSET TEAR ON\r\nDENSITY 8\r\n"
    "SPEED 4\r\nCLS\r\n";

// The moment it is hh:mm in the machine's local zone today.
Clock::time_point localTime(int hour, int minute) {
  // Starts from today's local date and replaces only the time of day, with the seconds set to 30.
  std::time_t now = Clock::to_time_t(Clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 30;
  // −1 lets mktime decide whether daylight saving applies on that date, so the result lands on the
  // requested local hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

TEST(Tspl02, WorkedExampleProgram) {
  auto labels = decodeLabel02List(
      R"([{"tracking_number":"A-017","table_number":12,"page":"1/3","product_name":"Iced latte",)"
      R"("product_attributes":"Large, oat milk","notes":"less ice","price_unit":3.5,"currency_code":"USD"}])");
  ASSERT_TRUE(labels.has_value()) << labels.error().message();
  std::string program = toTSPL02(*labels, [] { return localTime(14, 5); });
  EXPECT_EQ(program, kPreamble +
                         "TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#A-017\"\r\n"
                         "TEXT 90,10,\"TSS24.BF2\",0,1,1,\"Table:12\"\r\n"
                         "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"1/3\"\r\n"
                         "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"Iced latte\"\r\n"
                         "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"Large, oat milk\"\r\n"
                         "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"less ice\"\r\n"
                         "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"$3.50\"\r\n"
                         "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"14:05\"\r\n"
                         "PRINT 1,1\r\n");
}

// Only the exact code "KHR" gives a whole number plus " R", rounded half to even: 3.5 → 4, 2.5 →
// 2, 12500.5 → 12500, 12501.5 → 12502. Only the exact code "USD" adds "$" with two decimals. Any
// other code, lowercase or empty, gives two decimals with no symbol.
TEST(Tspl02, PriceTextByCurrencyCode) {
  struct Case {
    double price;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {12500, "KHR", "12500 R"},   {3.5, "KHR", "4 R"},        {12500.5, "KHR", "12500 R"},
      {12501.5, "KHR", "12502 R"}, {2.5, "KHR", "2 R"},        {12500, "USD", "$12500.00"},
      {3.5, "USD", "$3.50"},       {1.005, "USD", "$1.00"},    {2.345, "USD", "$2.35"},
      {0.125, "USD", "$0.12"},     {-1.5, "USD", "$-1.50"},    {3.5, "usd", "3.50"},
      {3.5, "EUR", "3.50"},        {3.5, "", "3.50"},          {12500, "khr", "12500.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.want);
    EXPECT_EQ(priceText02(c.price, c.code), c.want);
  }
}

TEST(Tspl02, LabelLines) {
  const auto at = localTime(9, 5);
  struct Case {
    const char* name;
    label02 label;
    std::vector<std::string> want;
  };
  // A default label has table 0 and an empty currency code, so its price prints as "0.00".
  label02 empty;
  label02 negativeTable;
  negativeTable.TableNumber = -3;
  label02 chinese;
  chinese.ProductName = "\xE7\x89\x9B\xE5\xA5\xB6";
  chinese.Notes = "\xE5\xB0\x91\xE5\x86\xB0";  // less ice
  label02 breaks;
  breaks.Notes = "no \"sugar\"\r\nplease";
  breaks.TrackingNumber = "A\"1";
  // Copies the empty label and sets only fields the layout never draws, so its output must match
  // the empty label's.
  label02 unprinted = empty;
  unprinted.CompanyName = "Shop";
  unprinted.CustomerName = "Ann";
  unprinted.Barcode = "6901234567892";
  unprinted.DefaultCode = "X1";
  unprinted.FullProductName = "Full";
  unprinted.CurrencySymbol = "$";
  unprinted.CurrencyName = "Dollar";
  // The table line is left out for the default label but kept for −3. Quotes become \["] and CR
  // and LF are removed, as on price labels.
  const Case cases[] = {
      {"empty label keeps every line but the table",
       empty,
       {"TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#\"", "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"\"", "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"",
        "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"09:05\""}},
      {"unprinted fields change nothing",
       unprinted,
       {"TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#\"", "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"\"", "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"",
        "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"09:05\""}},
      {"negative table",
       negativeTable,
       {"TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#\"", "TEXT 90,10,\"TSS24.BF2\",0,1,1,\"Table:-3\"",
        "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"\"",
        "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"", "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"", "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"09:05\""}},
      {"Chinese texts in GB18030",
       chinese,
       {"TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#\"", "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"\xC5\xA3\xC4\xCC\"", "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"\xC9\xD9\xB1\xF9\"", "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"",
        "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"09:05\""}},
      {"quotes escaped and line breaks dropped",
       breaks,
       {"TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#A\\[\"]1\"", "TEXT 230,10,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,40,\"TSS24.BF2\",0,1,2,\"\"", "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"",
        "TEXT 10,150,\"TSS24.BF2\",0,1,1,\"no \\[\"]sugar\\[\"]please\"",
        "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"", "TEXT 230,210,\"TSS24.BF2\",0,1,1,\"09:05\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toTSPL02(c.label, at), c.want);
  }
}

// One invalid byte empties the whole result, not just the bad part, while ASCII passes through
// unchanged.
TEST(Tspl02, GB18030OfInvalidUTF8IsEmpty) {
  EXPECT_EQ(gb18030("abc"), "abc");
  EXPECT_EQ(gb18030("\xE7\x89\x9B"), "\xC5\xA3");
  EXPECT_EQ(gb18030("ab\xFF"), "");
  EXPECT_EQ(gb18030(""), "");
}

// toTSPL02 calls the clock once per label, in order, so labels rendered across a minute boundary
// show different times; times.at would throw on a third call. With two labels, each block ends in
// PRINT 1,1 and CLS.
TEST(Tspl02, TwoLabelsReadTheClockOnceEachAndEndWithCls) {
  std::vector<Clock::time_point> times = {localTime(12, 59), localTime(13, 0)};
  size_t reads = 0;
  label02List labels(2);
  labels[0].TrackingNumber = "1";
  labels[1].TrackingNumber = "2";
  std::string program = toTSPL02(labels, [&] { return times.at(reads++); });
  EXPECT_EQ(reads, 2u);
  auto labelBlock = [](const std::string& tracking, const std::string& time) {
    return "TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#" + tracking +
           "\"\r\nTEXT 230,10,\"TSS24.BF2\",0,1,1,\"\"\r\nTEXT 10,40,\"TSS24.BF2\",0,1,2,\"\"\r\n"
           "TEXT 10,100,\"TSS24.BF2\",0,1,1,\"\"\r\nTEXT 10,150,\"TSS24.BF2\",0,1,1,\"\"\r\n"
           "TEXT 10,185,\"TSS24.BF2\",0,2,2,\"0.00\"\r\nTEXT 230,210,\"TSS24.BF2\",0,1,1,\"" +
           time + "\"\r\nPRINT 1,1\r\nCLS\r\n";
  };
  EXPECT_EQ(program, kPreamble + labelBlock("1", "12:59") + labelBlock("2", "13:00"));
  // An empty list yields an empty program.
  EXPECT_EQ(toTSPL02(label02List{}), "");
}

// Only the first value is read, and unknown keys may hold any value. Numbers and strings are never
// interchanged, and a fractional table number is rejected. Every occurrence of a repeated key must
// have the right type.
TEST(Tspl02, DecodeRules) {
  const std::pair<const char*, bool> cases[] = {
      {"[]", true},
      {"null", true},
      {R"([{"table_number":3,"price_unit":1,"unknown":{"a":1}}] [1])", true},
      {"", false},
      {"{}", false},
      {R"([{"table_number":1.5}])", false},
      {R"([{"table_number":"3"}])", false},
      {R"([{"price_unit":"3.50"}])", false},
      {R"([{"notes":["a"]}])", false},
      {R"([{"customer_name":7}])", false},
      {R"([{"table_number":1,"table_number":3}])", true},
      {R"([{"table_number":"3","table_number":3}])", false},
      {R"([{"notes":["a"],"notes":"a"}])", false},
      {R"([{"page":"1/2"},{"price_unit":1,"price_unit":true,"price_unit":2}])", false},
  };
  for (const auto& [body, wantOK] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(decodeLabel02List(body).has_value(), wantOK);
  }
  auto labels = decodeLabel02List(R"([{"table_number":3,"price_unit":1,"customer_name":"Ann"}])");
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ((*labels)[0].TableNumber, 3);
  EXPECT_EQ((*labels)[0].PriceUnit, 1.0);
  EXPECT_EQ((*labels)[0].CustomerName, "Ann");
}

// Unlike the tspl01 recorder, this one has public fields with no lock, so the test can change fail
// between requests and read raw directly.
class RecordingPrinter : public printer::EPrinter {
 public:
  Error fail;
  mutable std::vector<std::string> raw;
  std::string Address() const override { return "127.0.0.1:9100"; }
  Error OpenCashBox() const override { return Error::New("unexpected"); }
  Error Ping() const override { return Error::New("unexpected"); }
  Error PrintRasterImage(raster::RasterImagePtr) const override { return Error::New("unexpected"); }
  Error PrintRaw(std::span<const uint8_t> data) const override {
    raw.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return fail;
  }
};

// The request flow is shared with the price labels; these check that the
// order-item route logs under its own name and prints its own program.
TEST(Tspl02Handler, LogsUnderItsOwnNameAndPrintsOrderLabels) {
  testsupport::TempDir dir("varnel-tspl02-");
  Service s;
  s.Log().SetPath(dir.File("run.log"));
  auto p = std::make_shared<RecordingPrinter>();
  auto printers = std::make_shared<printer::PrinterMap>();
  (*printers)["xp-236b"] = p;
  s.ReplacePrinters(printers);

  auto post = [&](const std::string& method, const std::string& body) {
    http::Request r;
    r.method = method;
    r.path = "/tspl/label02";
    r.remoteAddr = "192.0.2.8:6000";
    r.SetBody(body);
    http::ResponseWriter w;
    tsplHandler02(s, w, r);
    return w;
  };

  // Both labels must go out in one write of one program.
  http::ResponseWriter w = post("POST", R"([{"tracking_number":"A-017","product_name":"Tea"},{"page":"2/2"}])");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"success":true,"msg":"Labels printed successfully"})");
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  ASSERT_EQ(p->raw.size(), 1u);
  // rfind at position 0 is a prefix test: the program must start with the preamble and then the
  // first label's tracking line.
  EXPECT_EQ(p->raw[0].rfind(kPreamble + "TEXT 10,10,\"TSS24.BF2\",0,1,1,\"#A-017\"\r\n", 0), 0u);
  EXPECT_NE(p->raw[0].find("TEXT 10,40,\"TSS24.BF2\",0,1,2,\"Tea\"\r\n"), std::string::npos);
  EXPECT_NE(p->raw[0].find("TEXT 230,10,\"TSS24.BF2\",0,1,1,\"2/2\"\r\n"), std::string::npos);

  w = post("POST", "{}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"success\":false,\"msg\":\"Invalid request body\"}\n");
  w = post("POST", "[]");
  EXPECT_EQ(w.body(), "{\"success\":false,\"msg\":\"No labels provided\"}\n");
  // fail is set on the shared printer, so every later print fails until the printer is replaced.
  p->fail = Error::New("dial tcp 127.0.0.1:9100: connect: connection refused");
  w = post("POST", "[{}]");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(),
            "{\"success\":false,\"msg\":\"Failed to print: dial tcp 127.0.0.1:9100: connect: connection refused\"}\n");
  w = post("OPTIONS", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Private-Network"), "true");
  w = post("GET", "");
  EXPECT_EQ(w.status(), 405);
  // An empty printer map makes the next valid request fail the lookup.
  s.ReplacePrinters(std::make_shared<printer::PrinterMap>());
  w = post("POST", "[{}]");
  EXPECT_EQ(w.body(), "{\"success\":false,\"msg\":\"Printer not found\"}\n");

  auto log = s.Log().ReadAll();
  ASSERT_TRUE(log.has_value());
  for (const char* line : {
           "INFO: tspl02 request: remote=192.0.2.8:6000\n",
           "INFO: tspl02 printed: labels=2\n",
           "WARN: tspl02 invalid request body from 192.0.2.8:6000: json: cannot unmarshal object",
           "WARN: tspl02 empty labels from 192.0.2.8:6000\n",
           "ERROR: tspl02 print failed: labels=1 err=dial tcp 127.0.0.1:9100: connect: connection refused\n",
           "ERROR: tspl02 printer not found: xp-236b\n",
       }) {
    EXPECT_NE(log->find(line), std::string::npos) << line;
  }
  // No line may carry the other route's name.
  EXPECT_EQ(log->find("tspl01"), std::string::npos);
}

}  // namespace
}  // namespace varnel
