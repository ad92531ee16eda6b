// The ping endpoint driven directly with printers that record their pings.
#include "routes/ping_api.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "printer/eprinter.h"
#include "service/service.h"

namespace varnel {
namespace {

// Counts each Ping and returns the error it was built with; the counter is atomic and mutable
// because Ping is const.
class PingPrinter : public printer::EPrinter {
 public:
  PingPrinter(std::string addr, Error pingErr = {}) : addr_(std::move(addr)), pingErr_(std::move(pingErr)) {}
  std::string Address() const override { return addr_; }
  Error OpenCashBox() const override { return {}; }
  Error Ping() const override {
    ++pings;
    return pingErr_;
  }
  Error PrintRasterImage(raster::RasterImagePtr) const override { return {}; }
  Error PrintRaw(std::span<const uint8_t>) const override { return {}; }
  mutable std::atomic<int> pings{0};

 private:
  std::string addr_;
  Error pingErr_;
};

class PingAPITest : public ::testing::Test {
 protected:
  // Calls the handler directly with a non-loopback remote and no Host, showing that the ping route
  // skips the local-access rule.
  http::ResponseWriter call(std::string method) {
    http::Request r;
    r.method = std::move(method);
    r.remoteAddr = "192.168.1.20:50123";  // open to every client
    http::ResponseWriter w;
    PrinterPingHandler(s_, w, r);
    return w;
  }
  // Swaps in a new registry on the shared service.
  void setPrinters(std::initializer_list<std::pair<const std::string, std::shared_ptr<printer::EPrinter>>> ps) {
    s_.ReplacePrinters(std::make_shared<const printer::PrinterMap>(ps));
  }
  static void expectCORS(const http::ResponseWriter& w) {
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "GET, POST, HEAD, OPTIONS");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), "Content-Type");
  }
  Service s_;
};

// Addresses are trimmed and deduplicated before pinging, so a and b share one ping per request.
// GET, HEAD and POST all answer "pong" with CORS headers, but without the private-network header.
TEST_F(PingAPITest, AllReachableAnswersPongAndPingsEachAddressOnce) {
  auto a = std::make_shared<PingPrinter>("127.0.0.1:9100");
  auto b = std::make_shared<PingPrinter>(" 127.0.0.1:9100\t");  // same address once trimmed
  auto c = std::make_shared<PingPrinter>("127.0.0.2:9100");
  setPrinters({{"a", a}, {"b", b}, {"c", c}});
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    http::ResponseWriter w = call(method);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "pong");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.header().Has("Access-Control-Allow-Private-Network"));
    expectCORS(w);
  }
  // The two are summed because the test does not fix which of the duplicates gets pinged.
  EXPECT_EQ(a->pings + b->pings, 3);
  EXPECT_EQ(c->pings, 3);
}

// Each failure answers 503 with its error text plus a newline and keeps the CORS headers. The
// cases cover no registry, an empty registry, a null printer, a blank address, and a ping error
// that names the printer and its address.
TEST_F(PingAPITest, FailuresAnswer503WithTheirText) {
  struct Case {
    const char* name;
    std::shared_ptr<const printer::PrinterMap> printers;
    const char* want;
  };
  auto down = std::make_shared<PingPrinter>(
      "10.0.0.9:9100", Error::New(ErrorKind::kNetwork, "dial tcp 10.0.0.9:9100: i/o timeout"));
  const Case kCases[] = {
      {"no registry", nullptr, "no printers configured"},
      {"empty registry", std::make_shared<const printer::PrinterMap>(), "no printers configured"},
      {"nil printer",
       std::make_shared<const printer::PrinterMap>(printer::PrinterMap{{"ghost", nullptr}}),
       "printer ghost is nil"},
      {"blank address",
       std::make_shared<const printer::PrinterMap>(
           printer::PrinterMap{{"blank", std::make_shared<PingPrinter>(" \t ")}}),
       "printer blank has empty address"},
      {"unreachable",
       std::make_shared<const printer::PrinterMap>(printer::PrinterMap{{"kitchen", down}}),
       "printer ping failed: kitchen (10.0.0.9:9100): dial tcp 10.0.0.9:9100: i/o timeout"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    s_.ReplacePrinters(c.printers);
    http::ResponseWriter w = call("GET");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), std::string(c.want) + "\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    expectCORS(w);
  }
  // The error keeps the ping failure as its cause, so its kind survives.
  s_.ReplacePrinters(std::make_shared<const printer::PrinterMap>(printer::PrinterMap{{"kitchen", down}}));
  // pingRegisteredPrinters returns the wrapped error, and its Is check still matches the ping's
  // kNetwork kind.
  EXPECT_TRUE(pingRegisteredPrinters(s_).Is(ErrorKind::kNetwork));
}

// The walk stops at the first failing printer, so exactly one ping happens in total, whichever
// printer the map visits first.
TEST_F(PingAPITest, FirstFailureEndsTheWalk) {
  auto first = std::make_shared<PingPrinter>("10.0.0.1:9100", Error::New("refused"));
  auto second = std::make_shared<PingPrinter>("10.0.0.2:9100", Error::New("refused"));
  setPrinters({{"a", first}, {"b", second}});
  http::ResponseWriter w = call("GET");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(first->pings + second->pings, 1);
}

// OPTIONS answers 200 with an empty body and the private-network header. Method names are
// case-sensitive, so "get" gets 405 like the other unsupported methods, and no printer is pinged.
TEST_F(PingAPITest, OptionsAndOtherMethodsContactNoPrinter) {
  auto p = std::make_shared<PingPrinter>("127.0.0.1:9100");
  setPrinters({{"p", p}});
  http::ResponseWriter opt = call("OPTIONS");
  EXPECT_EQ(opt.status(), 200);
  EXPECT_EQ(opt.body(), "");
  EXPECT_EQ(opt.header().Get("Access-Control-Allow-Private-Network"), "true");
  expectCORS(opt);
  for (const char* method : {"PUT", "DELETE", "get", "PATCH"}) {
    SCOPED_TRACE(method);
    http::ResponseWriter w = call(method);
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body(), "Method not allowed\n");
    expectCORS(w);
  }
  EXPECT_EQ(p->pings, 0);
}

}  // namespace
}  // namespace varnel
