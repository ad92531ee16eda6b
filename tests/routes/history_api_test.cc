// The history routes driven through the route table without a network:
// the local-access rule on every route, method checks, and the reading of
// query parameters and reprint bodies.
#include "routes/history_api.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.h"
#include "printer/eprinter.h"
#include "raster/raster_image.h"
#include "routes/pages.h"
#include "routes/routes.h"
#include "service/service.h"
#include "support/log_messages.h"
#include "support/service_log.h"
#include "support/temp_dir.h"

namespace varnel {
namespace {

// The fixture points a Service at a temporary run log and history store, then builds the full
// route table over it. Tests therefore drive routes through the same dispatch the server uses,
// without a socket.
class HistoryAPITest : public ::testing::Test {
 protected:
  // The log path and history store are set before the router is built from s_, so the routes and
  // the test read and write the same log and store.
  void SetUp() override {
    s_.Log().SetPath(dir_.File("run.log"));
    s_.History().Open(dir_.File("history"), {});
    router_ = routes::NewRouter(s_);
  }

  // Do splits the target the way the server would: path is the text before the first '?' and
  // rawQuery is the text after it. For example, "/api/history?limit=0" gives path "/api/history"
  // and rawQuery "limit=0". Host defaults to a loopback name, so a test can vary only the remote
  // address.
  http::ResponseWriter Do(const std::string& method, const std::string& target, const std::string& remote,
                          const std::string& host = "127.0.0.1:8069", const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    // With no '?', q is npos, so substr(0, npos) keeps the whole target as the path and rawQuery
    // stays empty.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.remoteAddr = remote;
    r.header.Set("Host", host);
    r.SetBody(body);
    http::ResponseWriter w;
    router_->ServeHTTP(w, r);
    return w;
  }
  // Returns the newest run-log message, or "" when nothing has been logged, so an assertion right
  // after a request checks the line that request produced.
  std::string LastLogLine() {
    std::vector<std::string> lines = testsupport::LogMessages(testsupport::LogText(s_));
    return lines.empty() ? "" : lines.back();
  }

  testsupport::TempDir dir_{"varnel-history-api-"};
  Service s_;
  std::shared_ptr<http::Router> router_;
};

// An id in the digits-dash-digits form the store produces; nothing is recorded under it in these
// tests, so routes that need an existing entry miss.
constexpr const char* kID = "1765912345678-000";

// Every history route, the HTML page and each API path, must refuse a request unless the remote
// address is loopback and the Host header names this machine. Each route is tried from three
// clients, and each client fails exactly one of those two checks.
TEST_F(HistoryAPITest, EveryRouteAnswersOnlyThisMachine) {
  struct Route {
    const char* method;
    std::string target;
    bool page;
  };
  const Route routes[] = {
      {"GET", "/history", true},
      {"GET", "/api/history", false},
      {"GET", "/api/history?status=printed", false},
      {"GET", std::string("/api/history/") + kID, false},
      {"GET", std::string("/api/history/") + kID + "/image", false},
      {"POST", std::string("/api/history/") + kID + "/reprint", false},
      {"PUT", std::string("/api/history/") + kID + "/reprint", false},  // 403 before 405
  };
  struct Client {
    const char* name;
    const char* remote;
    const char* host;
  };
  const Client clients[] = {
      {"another machine", "192.168.1.20:50123", "127.0.0.1:8069"},
      {"link-local IPv6", "[fe80::1]:1234", "127.0.0.1:8069"},
      {"loopback, but a foreign Host (DNS rebinding)", "127.0.0.1:50123", "printer.example.com:8069"},
  };
  for (const Route& route : routes) {
    for (const Client& c : clients) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " from " + c.name);
      // A well-formed reprint body is sent every time, so a 403 cannot come from body parsing.
      http::ResponseWriter w = Do(route.method, route.target, c.remote, c.host, R"({"printer":"bar"})");
      EXPECT_EQ(w.status(), 403);
      // Pages and API routes refuse differently. The page gets the HTML deny page and a "config
      // access" warning. The API gets plain "Forbidden" and a "config api access" warning. Both
      // warnings log the caller's remote address.
      if (route.page) {
        EXPECT_EQ(w.body(), kDenyPage);
        EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(LastLogLine(), std::string("WARN: deny config access from ") + c.remote);
      } else {
        EXPECT_EQ(w.body(), "Forbidden\n");
        EXPECT_EQ(LastLogLine(), std::string("WARN: deny config api access from ") + c.remote);
      }
    }
  }
  // After all the refusals, an IPv6 loopback caller with the default Host still gets the page, so
  // the rule blocks only what it should.
  http::ResponseWriter page = Do("GET", "/history", "[::1]:40000");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.body(), kHistoryPage);
  EXPECT_EQ(page.header().Get("Content-Type"), "text/html; charset=utf-8");
}

// Local callers get a status plus a one-line plain-text reason. The cases cover 405 for wrong
// methods, 404 for unknown entries or images, 400 for bad parameters or bodies, and 200 for a
// valid query on an empty store.
TEST_F(HistoryAPITest, LocalRequestsGetPlainTextReasons) {
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* reply;
  };
  const std::string entry = std::string("/api/history/") + kID;
  // An encoded "..%2F" id is treated like any unknown id. A reprint with a malformed body answers
  // 400 even though the entry is missing, so the body is checked before the lookup. limit accepts
  // 1 to 200. The empty listing still carries the fixed label_kinds list.
  const Case cases[] = {
      {"POST", "/api/history", "", 405, "Method not allowed\n"},
      {"DELETE", entry, "", 405, "Method not allowed\n"},
      {"POST", entry + "/image", "", 405, "Method not allowed\n"},
      {"GET", entry + "/reprint", "", 405, "Method not allowed\n"},
      {"GET", entry, "", 404, "History entry not found\n"},
      {"GET", "/api/history/..%2F..%2Fconfig/image", "", 404, "History image not found\n"},
      {"GET", entry + "/image", "", 404, "History image not found\n"},
      {"POST", entry + "/reprint", "", 404, "History entry not found\n"},
      {"POST", entry + "/reprint", R"({"printer":7})", 400, "Invalid request body\n"},
      {"POST", entry + "/reprint", "[1]", 400, "Invalid request body\n"},
      {"GET", "/api/history?status=done", "", 400, "Invalid status\n"},
      {"GET", "/api/history?limit=0", "", 400, "Invalid limit\n"},
      {"GET", "/api/history?limit=201", "", 400, "Invalid limit\n"},
      {"GET", "/api/history?before=../x", "", 400, "Invalid before\n"},
      {"GET", "/api/history?printer=bar&limit=200", "", 200, "{\"entries\":[],\"next\":\"\",\"printers\":[],\"label_kinds\":[\"label01\",\"label02\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::ResponseWriter w = Do(c.method, c.target, "127.0.0.1:50000", "localhost:8069", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.reply);
  }
}

// parseHistoryQuery is tested directly. Absent or empty status and before fall back to defaults,
// and limit falls back to kHistoryDefaultLimit. printer is percent-decoded. status is
// case-sensitive. limit must be plain digits. before must carry the dash suffix.
TEST(HistoryAPI, QueryParameters) {
  // Defaulted fields let failing cases give only the query and ok=false.
  struct Case {
    const char* query;
    bool ok;
    const char* printer = "";
    std::optional<history::Status> status = std::nullopt;
    const char* before = "";
    size_t limit = 0;
  };
  const Case cases[] = {
      {"", true, "", std::nullopt, "", kHistoryDefaultLimit},
      {"printer=%E5%90%8E%E5%8E%A8&status=partial&before=1765912345678-001&limit=200", true, "后厨",
       history::Status::kPartial, "1765912345678-001", 200},
      {"status=&before=", true, "", std::nullopt, "", kHistoryDefaultLimit},
      {"status=Printed", false},
      {"limit=-1", false},
      {"limit=5x", false},
      {"limit=", false},
      {"before=1765912345678", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.rawQuery = c.query;
    Result<history::Query> q = parseHistoryQuery(r);
    ASSERT_EQ(q.has_value(), c.ok);
    // For a rejected query only the failure is checked; the other fields mean nothing.
    if (!c.ok) continue;
    EXPECT_EQ(q->printer, c.printer);
    EXPECT_EQ(q->status, c.status);
    EXPECT_EQ(q->before, c.before);
    EXPECT_EQ(q->limit, c.limit);
  }
}

// A printer that prints only while the caller waits.
class SyncOnlyPrinter : public printer::EPrinter {
 public:
  // syncErr is empty, meaning success, until the test sets it to make the next print fail.
  Error syncErr;
  // Mutable because the print methods are const.
  mutable raster::RasterImagePtr printed;
  std::string Address() const override { return "127.0.0.1:9"; }
  Error OpenCashBox() const override { return Error(); }
  Error Ping() const override { return Error(); }
  Error PrintRaw(std::span<const uint8_t>) const override { return Error::New("unexpected"); }
  Error PrintRasterImage(raster::RasterImagePtr img) const override {
    printed = std::move(img);
    return syncErr;
  }
};

// The reprint takes the till's receipt path, which prints on a printer that
// cannot dial ahead before answering.
TEST_F(HistoryAPITest, ReprintOnAPrinterThatCannotDialAheadIsAnsweredOnceItIsPrinted) {
  // A finished receipt is recorded for printer "legacy", then reprinted with an empty body, so the
  // printer comes from the stored entry.
  auto legacy = std::make_shared<SyncOnlyPrinter>();
  s_.ReplacePrinters(std::make_shared<const printer::PrinterMap>(printer::PrinterMap{{"legacy", legacy}}));
  raster::RasterImagePtr img = raster::NewRasterImage(16, 2);
  img->SetPixelBlack(3, 1);
  std::shared_ptr<history::Recording> original =
      s_.History().Begin({.route = "epos", .kind = std::string(history::kReceipt), .printer = "legacy"}, img);
  original->Finish(Error());
  const std::string target = "/api/history/" + original->id() + "/reprint";

  http::ResponseWriter w = Do("POST", target, "127.0.0.1:50000");
  ASSERT_EQ(w.status(), 200) << w.body();
  ASSERT_NE(legacy->printed, nullptr);
  EXPECT_EQ(legacy->printed->Width, 16);
  // The body begins with {"id":" (7 characters), so the new id runs from offset 7 up to the next
  // quote.
  Result<history::Entry> copy = s_.History().Get(w.body().substr(7, w.body().find('"', 7) - 7));
  ASSERT_TRUE(copy.has_value()) << w.body();
  EXPECT_EQ(w.body(), "{\"id\":\"" + copy->id + "\",\"status\":\"printed\"}\n");
  // A reprint is a new entry that links back to the original through reprintOf.
  EXPECT_EQ(copy->reprintOf, original->id());
  EXPECT_EQ(LastLogLine(), "INFO: history reprint printed: id=" + original->id() + " printer=legacy new=" + copy->id);

  // When the print fails, the client sees only a generic 500 text; the printer's error text
  // appears only in the log line.
  legacy->syncErr = Error::New("paper out");
  w = Do("POST", target, "127.0.0.1:50000");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Failed to print image\n");
  EXPECT_EQ(LastLogLine(), "ERROR: history reprint failed: id=" + original->id() + " printer=legacy err=paper out");
}

TEST(HistoryAPI, ReprintBodies) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> printer;
  };
  const Case cases[] = {
      {"", true, std::nullopt},
      {" \n", true, std::nullopt},
      {"null", true, std::nullopt},
      {"{}", true, std::nullopt},
      {R"({"printer":""})", true, std::nullopt},
      {R"({"printer":null})", true, std::nullopt},
      {R"({"printer":"吧台","extra":1})", true, "吧台"},
      {R"({"printer":"bar"} trailing)", true, "bar"},
      {R"({"printer":["bar"]})", false, std::nullopt},
      {R"({"printer":"a","printer":"bar"})", true, "bar"},
      {R"({"printer":1,"printer":"bar"})", false, std::nullopt},
      {R"("bar")", false, std::nullopt},
      {"{", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseReprintBody(c.body);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.printer);
    }
  }
}

}  // namespace
}  // namespace varnel
