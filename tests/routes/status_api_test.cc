// The printer state API driven directly: its reply for known and unknown
// printers, the till addresses it offers, and its methods.
#include "routes/status_api.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printer/eprinter.h"
#include "service/service.h"

namespace varnel {
namespace {

using printer::State;
using printer::StateEntry;

// The configured names set both the order and the membership of "printers". A name with no entry
// is reported as unknown, with status 0 and seen_ms null. An entry whose name is not configured is
// dropped. Quotes in a name are escaped, and the payload ends with a newline.
TEST(StatusAPI, PayloadHoldsEveryConfiguredPrinter) {
  // seen_ms carries this time point unchanged, as milliseconds since the clock's epoch.
  auto seen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765860245123));
  std::vector<StateEntry> entries = {
      {"kitchen", State::kPaperOut, 655368, seen},
      {"removed", State::kReady, 2, seen},  // no longer configured: not listed
  };
  EXPECT_EQ(encodeStatusPayload({"bar \"1\"", "kitchen"}, entries,
                                {.httpPort = 8069, .httpsPort = 8443, .hosts = {"192.168.1.20", "10.0.0.5"}}),
            R"({"printers":[{"name":"bar \"1\"","state":"unknown","status":0,"seen_ms":null},)"
            R"({"name":"kitchen","state":"paper_out","status":655368,"seen_ms":1765860245123}],)"
            R"("http_port":8069,"https_port":8443,"hosts":["192.168.1.20","10.0.0.5"],"label_printer":"xp-236b"})"
            "\n");
  // With no HTTPS port and no hosts, https_port becomes null and hosts an empty array.
  EXPECT_EQ(encodeStatusPayload({}, {}, {.httpPort = 8069}),
            R"({"printers":[],"http_port":8069,"https_port":null,"hosts":[],"label_printer":"xp-236b"})"
            "\n");
}

TEST(StatusAPI, TillHostsPutPrivateNetworksFirstAndLeaveOutLocalOnes) {
  EXPECT_EQ(tillHosts({"8.8.4.4", "10.1.2.3", "127.0.0.1", "169.254.7.7", "172.17.0.1", "172.32.0.1",
                       "192.168.1.20", "not an address", "::1"}),
            (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "172.17.0.1", "8.8.4.4", "172.32.0.1"}));
}

// The two CORS headers are checked inside call, so every method must carry them, including the
// refused POST.
TEST(StatusAPI, MethodsAndCrossOriginHeaders) {
  Service s;
  auto call = [&](const std::string& method) {
    http::Request r;
    r.method = method;
    r.remoteAddr = "192.168.1.20:50123";  // open to every client
    http::ResponseWriter w;
    statusAPIHandler(s, w, r);
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
    return w;
  };
  http::ResponseWriter w = call("GET");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_TRUE(w.body().starts_with(R"({"printers":[],)")) << w.body();
  w = call("OPTIONS");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  // Only the preflight reply is checked for the private-network grant.
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Private-Network"), "true");
  w = call("POST");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "Method not allowed\n");
}

}  // namespace
}  // namespace varnel
