/*
 * Runs the service's route table through the Router and checks each reply. One table of request
 * paths passed to ServeHTTP covers literal and wildcard matches, percent-decoding of wildcard
 * values, plain-text 404s, and 301 redirects to a cleaned path that keep the query string. Two
 * smaller tests check the plain-text Error reply on its own and QueryValue's decoding.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace varnel::http {
namespace {

// The service's route table, each handler writing its own name and the
// wildcard values it saw.
Router serviceRoutes() {
  Router r;
  // Each handler writes its name and then " key=value" for every path value, so a body such as
  // "epos name=kitchen" shows both which route matched and what its wildcard captured.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& req) {
      std::string out = name;
      for (const auto& [k, v] : req.pathValues) out += " " + k + "=" + v;
      w.Write(out);
    };
  };
  r.Handle("/ping", named("ping"));
  r.Handle("/tspl/label01", named("tspl01"));
  r.Handle("/tspl/label02", named("tspl02"));
  r.Handle("/{name}/cgi-bin/epos/service.cgi", named("epos"));
  // This route needs one more segment than the {name} route, so
  // "/telegram/cgi-bin/epos/service.cgi" falls to the {name} route with name=telegram.
  r.Handle("/telegram/{chat_id}/cgi-bin/epos/service.cgi", named("telegram"));
  r.Handle("/config", named("config"));
  r.Handle("/api/config", named("api-config"));
  // A request to "/api/config/test/" is expected to 404, so a wildcard must not match an empty
  // segment.
  r.Handle("/api/config/test/{name}", named("test"));
  r.Handle("/log", named("log"));
  r.Handle("/api/log", named("api-log"));
  return r;
}

struct RouteCase {
  const char* name;
  const char* path;
  const char* query;
  int status;
  const char* body;      // for 200 and 404
  const char* location;  // for 301
};

TEST(Router, MatchesRedirectsAndRefuses) {
  const RouteCase cases[] = {
      {"literal", "/ping", "", 200, "ping", nullptr},
      {"printer wildcard", "/kitchen/cgi-bin/epos/service.cgi", "", 200, "epos name=kitchen", nullptr},
      {"telegram names a printer", "/telegram/cgi-bin/epos/service.cgi", "", 200, "epos name=telegram", nullptr},
      {"telegram chats", "/telegram/111,222/cgi-bin/epos/service.cgi", "", 200, "telegram chat_id=111,222", nullptr},
      {"percent-decoded non-ASCII name", "/%E5%90%8E%E5%8E%A8/cgi-bin/epos/service.cgi", "", 200,
       "epos name=后厨", nullptr},
      {"blank chat decoded", "/telegram/%20/cgi-bin/epos/service.cgi", "", 200, "telegram chat_id= ", nullptr},
      {"test print", "/api/config/test/p0", "", 200, "test name=p0", nullptr},
      {"trailing slash", "/config/", "", 404, "404 page not found\n", nullptr},
      {"empty last segment", "/api/config/test/", "", 404, "404 page not found\n", nullptr},
      {"prefix only", "/config/x", "", 404, "404 page not found\n", nullptr},
      {"unknown", "/nothing", "", 404, "404 page not found\n", nullptr},
      {"root", "/", "", 404, "404 page not found\n", nullptr},
      {"double slash", "//config", "", 301, nullptr, "/config"},
      {"dot segment keeps query", "/./api/log", "offset=5", 301, nullptr, "/api/log?offset=5"},
      {"dot-dot", "/a/../ping", "", 301, nullptr, "/ping"},
      {"empty inner segment", "/kitchen//cgi-bin/epos/service.cgi", "", 301, nullptr,
       "/kitchen/cgi-bin/epos/service.cgi"},
  };
  Router router = serviceRoutes();
  for (const RouteCase& c : cases) {
    // All cases share one test body, so the trace labels each failure with its case name.
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.rawQuery = c.query;
    ResponseWriter w;
    router.ServeHTTP(w, req);
    EXPECT_EQ(w.status(), c.status);
    // A nullptr body or location in a case skips that check.
    if (c.body) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (c.location) {
      EXPECT_EQ(w.header().Get("Location").value_or(""), c.location);
    }
    // Every 404 must be plain text with nosniff, not just carry the right body.
    if (c.status == 404) {
      EXPECT_EQ(w.header().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header().Get("X-Content-Type-Options").value_or(""), "nosniff");
    }
  }
}

TEST(Router, PlainTextErrorKeepsEarlierHeadersAndDropsLength) {
  ResponseWriter w;
  w.Header().Set("Access-Control-Allow-Origin", "*");
  // The stale length 99 would not fit the 19-byte "Method not allowed\n" body, so Error is
  // expected to drop it while keeping the CORS header.
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  Error(w, "Method not allowed", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "Method not allowed\n");
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_FALSE(w.header().Has("Content-Length"));
  EXPECT_EQ(w.header().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST(Router, QueryValueTakesFirstDecodedValue) {
  Request req;
  // offset appears twice, and the first value "12" wins. In name, "%20" and "+" both decode to
  // spaces, giving "a b c".
  req.rawQuery = "devid=local_printer&offset=12&offset=3&name=a%20b+c";
  EXPECT_EQ(req.QueryValue("offset").value_or(""), "12");
  EXPECT_EQ(req.QueryValue("name").value_or(""), "a b c");
  EXPECT_FALSE(req.QueryValue("missing").has_value());
}

}  // namespace
}  // namespace varnel::http
