#include "http/server.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "http/worker_pool.h"
#include "support/http_client.h"
#include "support/no_new_threads.h"
#include "support/wait.h"

namespace varnel::http {
namespace {

using testing::HttpConnection;
using testing::HttpDo;
using namespace std::chrono_literals;

// A server on 127.0.0.1 with a free port, serving on its own thread.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Router> router, ServerOptions options = {})
      : server_(std::make_shared<Server>("127.0.0.1", 0, std::move(router), std::move(options))) {
    std::promise<uint16_t> bound;
    auto fut = bound.get_future();
    server_->OnListening([&bound](uint16_t port) { bound.set_value(port); });
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    if (fut.wait_for(5s) == std::future_status::ready) port_ = fut.get();
  }
  ~RunningServer() {
    server_->Shutdown();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
  varnel::Error result_;
  uint16_t port_ = 0;
};

Task echo(ResponseWriter& w, Request& req) {
  Result<std::string_view> body = co_await req.ReadBody();
  w.Header().Set("Content-Type", "text/plain");
  w.Write(req.method + " " + std::string(body.value_or("")) + " " + req.remoteAddr.substr(0, 10));
}

Task block(std::atomic<bool>* release, std::atomic<int>* entered, ResponseWriter& w, Request& req) {
  co_await req.ToWorker();
  if (entered) ++*entered;
  while (release && !release->load()) std::this_thread::sleep_for(5ms);
  w.Write("done");
}

// Collects log lines (the server's own, or a handler's).
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::scoped_lock lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> get() {
    std::scoped_lock lock(mu);
    return lines;
  }
};

// Answers the body's size and a checksum, or 500 with the read error,
// which it also adds to `readErrors`.
Task sizeOf(ResponseWriter& w, Request& req, LogLines* readErrors) {
  Result<std::string_view> body = co_await req.ReadBody();
  if (!body) {
    if (readErrors) readErrors->sink()(body.error().message());
    w.WriteHeader(500);
    w.Write(body.error().message());
    co_return;
  }
  uint64_t sum = 0;
  for (unsigned char c : *body) sum = sum * 31 + c;
  w.Write(fmt::format("{} {}", body->size(), sum));
}

std::string sizeOf(const std::string& body) {
  uint64_t sum = 0;
  for (unsigned char c : body) sum = sum * 31 + c;
  return fmt::format("{} {}", body.size(), sum);
}

// sizeOf, but the body is read only after the move to a worker.
Task sizeOnWorker(ResponseWriter& w, Request& req) {
  co_await req.ToWorker();
  bool onWorker = WorkerPool::OnWorkerThread();
  Result<std::string_view> body = co_await req.ReadBody();
  w.Write(fmt::format("{} {}", onWorker, body ? sizeOf(std::string(*body)) : body.error().message()));
}

// Waits for the peer to close, skipping what it still sends; gives how
// long it took.
// Whether the thread `tid` of this process has not yet ended.
bool threadAlive(pid_t tid) { return ::access(fmt::format("/proc/self/task/{}", tid).c_str(), F_OK) == 0; }

std::optional<std::chrono::milliseconds> timeToClose(HttpConnection& conn, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + limit;
  while (!conn.PeerClosed(limit)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::shared_ptr<Router> bodyRouter(LogLines* readErrors = nullptr) {
  auto r = std::make_shared<Router>();
  r->Handle("/size", [readErrors](ResponseWriter& w, Request& req) { return sizeOf(w, req, readErrors); });
  r->Handle("/size-on-worker", sizeOnWorker);
  r->Handle("/ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  return r;
}

std::shared_ptr<Router> echoRouter(std::atomic<bool>* release = nullptr, std::atomic<int>* entered = nullptr) {
  auto r = std::make_shared<Router>();
  r->Handle("/echo", echo);
  r->Handle("/block", [release, entered](ResponseWriter& w, Request& req) { return block(release, entered, w, req); });
  return r;
}

TEST(Server, KeepAliveHeadChunkedAndContinue) {
  RunningServer s(echoRouter());
  ASSERT_NE(s.port(), 0);
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());

  auto a = conn->Do("POST", "/echo", "hello");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST hello 127.0.0.1:");

  // HEAD: same headers, no body, on the same connection.
  auto h = conn->Do("HEAD", "/echo");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->header.Get("Content-Length").value_or(""), "16");  // "HEAD  127.0.0.1:"

  auto chunked = conn->DoRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->body, "POST abcde 127.0.0.1:");

  // "Expect: 100-continue": the interim reply comes first, then the final one.
  auto interim = conn->DoRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  auto final = conn->DoRaw("ok");
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, "POST ok 127.0.0.1:");

  auto missing = conn->Do("GET", "/nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

// A page written from where it lies reaches the client whole, alone or with
// text written around it, and HEAD gives its length without it.
TEST(Server, StaticBodiesAloneAndMixedWithWrittenText) {
  static constexpr std::string_view kPage = "<html>a page of some length</html>";
  auto router = std::make_shared<Router>();
  router->Handle("/page", [](ResponseWriter& w, Request&) {
    w.WriteStatic(kPage);
    EXPECT_EQ(w.body().data(), kPage.data());  // not copied
  });
  router->Handle("/before", [](ResponseWriter& w, Request&) {
    w.Write("<!-- -->");
    w.WriteStatic(kPage);
  });
  router->Handle("/after", [](ResponseWriter& w, Request&) {
    w.WriteStatic(kPage);
    w.WriteStatic(kPage);
    w.Write("!");
  });
  RunningServer s(router);
  ASSERT_NE(s.port(), 0);
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    size_t length;
  };
  const std::string page(kPage);
  const Case cases[] = {
      {"GET", "/page", page, page.size()},
      {"HEAD", "/page", "", page.size()},
      {"GET", "/before", "<!-- -->" + page, 8 + page.size()},
      {"GET", "/after", page + page + "!", 2 * page.size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = conn->Do(c.method, c.path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header.Get("Content-Length").value_or(""), std::to_string(c.length));
  }
}

TEST(Server, BlockedHandlerDoesNotDelayOthers) {
  std::atomic<bool> release{false};
  RunningServer s(echoRouter(&release));
  std::vector<std::future<Result<testing::HttpReply>>> blocked;
  for (int i = 0; i < 8; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] { return HttpDo(s.port(), "GET", "/block"); }));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = HttpDo(s.port(), "GET", "/echo", "", {}, "127.0.0.1", 2s);
    ASSERT_TRUE(r.has_value()) << "request " << i << " waited for the blocked handlers";
    EXPECT_EQ(r->status, 200);
  }
  release = true;
  for (auto& f : blocked) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "done");
  }
}

TEST(Server, ShutdownWaitsForRequestsInProgressAndClosesIdleConnections) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  RunningServer s(echoRouter(&release, &entered));
  auto idle = HttpConnection::Dial(s.port());
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->Do("GET", "/echo").has_value());

  auto inFlight = std::async(std::launch::async, [&] { return HttpDo(s.port(), "GET", "/block"); });
  // Shut down only once the request has reached its handler.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; entered == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    s.server().Shutdown();
    shutDown = true;
  });
  EXPECT_TRUE(idle->PeerClosed(2s));
  EXPECT_FALSE(shutDown.load());
  release = true;
  auto reply = inFlight.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "done");
  stopper.join();
  EXPECT_TRUE(shutDown.load());
  EXPECT_FALSE(HttpDo(s.port(), "GET", "/echo", "", {}, "127.0.0.1", 1s).has_value());
}

TEST(Server, BodyIsReadOnlyWhenTheHandlerAsks) {
  RunningServer s(bodyRouter());
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  // A small body nobody read is dropped; the connection carries on.
  auto ignored = conn->Do("POST", "/ignore", std::string(10000, 'x'));
  ASSERT_TRUE(ignored.has_value()) << ignored.error().message();
  EXPECT_EQ(ignored->body, "ignored");
  EXPECT_FALSE(ignored->header.Has("Connection"));
  auto next = conn->Do("POST", "/size", "abc");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->body, sizeOf("abc"));
  // So is a small chunked one, extensions and trailer included.
  auto chunked = conn->DoRaw("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5;a=b\r\nhello\r\nbb8\r\n" + std::string(3000, 'f') +
                             "\r\n0\r\nX-Sum: 1\r\n\r\n");
  ASSERT_TRUE(chunked.has_value()) << chunked.error().message();
  EXPECT_EQ(chunked->body, "ignored");
  EXPECT_FALSE(chunked->header.Has("Connection"));
  next = conn->Do("POST", "/size", "def");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->body, sizeOf("def"));

  // "Expect: 100-continue" to a handler that does not read: no interim
  // reply, the final one, and the connection ends.
  auto final = conn->DoRaw("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n"
                           "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(final.has_value()) << final.error().message();
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, "ignored");
  EXPECT_EQ(final->header.Get("Connection"), "close");
  EXPECT_TRUE(conn->PeerClosed(5s));

  // A large unread body ends the connection after the reply, which the
  // client gets although it is still sending.
  auto big = HttpConnection::Dial(s.port());
  ASSERT_TRUE(big.has_value());
  ASSERT_TRUE(big->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                        std::string(100000, 'x'))
                  .ok());
  auto reply = big->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "ignored");
  EXPECT_EQ(reply->header.Get("Connection"), "close");

  // A chunked body's size shows only as it is drained: past the bound, the
  // connection ends after the reply.
  auto bigChunked = HttpConnection::Dial(s.port());
  ASSERT_TRUE(bigChunked.has_value());
  ASSERT_TRUE(bigChunked->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n").ok());
  reply = bigChunked->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "ignored");
  for (int i = 0; i < 300 && bigChunked->Send("400\r\n" + std::string(1024, 'x') + "\r\n").ok(); ++i) {
  }
  EXPECT_TRUE(timeToClose(*bigChunked, 30s).has_value());
}

// A Transfer-Encoding whose last coding is not chunked leaves the body with
// no end: the request is refused and what follows is not taken for another.
TEST(Server, UnframedTransferEncodingIsRefused) {
  RunningServer s(bodyRouter());
  for (const char* codings : {"gzip", "chunked, gzip", "gzip\r\nContent-Length: 5"}) {
    SCOPED_TRACE(codings);
    auto conn = HttpConnection::Dial(s.port());
    ASSERT_TRUE(conn.has_value());
    auto reply = conn->DoRaw(fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n"
                                         "GET /size HTTP/1.1\r\nHost: x\r\n\r\n",
                                         codings));
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "400 Bad Request\n");
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(timeToClose(*conn, 30s).has_value());
  }
}

TEST(Server, BodyCanBeReadFromAWorker) {
  RunningServer s(bodyRouter());
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  auto interim = conn->DoRaw("POST /size-on-worker HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                             "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(interim.has_value()) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  auto reply = conn->DoRaw("hello");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "true " + sizeOf("hello"));
  auto chunked = conn->DoRaw("POST /size-on-worker HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked.has_value()) << chunked.error().message();
  EXPECT_EQ(chunked->body, "true " + sizeOf("abc"));
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Server, BodyOverTheLimitFailsTheRead) {
  RunningServer s(bodyRouter(), ServerOptions{.maxBodyBytes = 1000});
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string chunk(600, 'c');
  const Case kCases[] = {
      {"announced length over", "Content-Length: 1001\r\n\r\n", 500, "request body too large: over 1000 bytes"},
      {"chunks adding up over", "Transfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" + chunk +
       "\r\n0\r\n\r\n", 500, "request body too large: over 1000 bytes"},
      {"length at the limit", "Content-Length: 1000\r\n\r\n" + std::string(1000, 'x'), 200,
       sizeOf(std::string(1000, 'x'))},
      {"chunks at the limit", "Transfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n190\r\n" +
       std::string(400, 'd') + "\r\n0\r\n\r\n", 200, sizeOf(chunk + std::string(400, 'd'))},
      // What is not chunk data has a bound of its own.
      {"chunk extension without end", "Transfer-Encoding: chunked\r\n\r\n1;ext=" + std::string(3 << 20, 'a'), 500,
       "read request body: chunk header or trailer over 1048576 bytes"},
      {"trailer without end", "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + repeat("X-Pad: 1\r\n", 300000),
       500, "read request body: chunk header or trailer over 1048576 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = HttpConnection::Dial(s.port());
    ASSERT_TRUE(conn.has_value());
    auto reply = conn->DoRaw("POST /size HTTP/1.1\r\nHost: x\r\n" + c.request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(Server, LargeBodyArrivesWholeAndKeepsTheStreamInStep) {
  RunningServer s(bodyRouter());
  std::string body(8 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : body) c = static_cast<char>(rng());
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  // The next request follows the body in the same write.
  ASSERT_TRUE(conn->Send(fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()) +
                         body + "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok")
                  .ok());
  auto first = conn->ReadReply();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->body, sizeOf(body));
  auto second = conn->ReadReply();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->body, sizeOf("ok"));
}

// Every body reaches the handler with exactly its own bytes, whatever size
// the string holding it had to grow to, on one kept-alive connection.
TEST(Server, EveryBodySizeArrivesExactly) {
  RunningServer s(bodyRouter());
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 80; ++n) sizes.push_back(n);
  for (size_t around : {128, 256, 4096}) {
    for (size_t n = around - 2; n <= around + 2; ++n) sizes.push_back(n);
  }
  std::mt19937 rng(11);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string body(n, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    auto reply = conn->Do("POST", "/size", body);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->body, sizeOf(body));
  }
}

TEST(Server, HandlerExceptionIsLoggedAndAnswered500) {
  LogLines log;
  auto router = std::make_shared<Router>();
  router->Handle("/inline", [](ResponseWriter&, Request&) { throw std::runtime_error("boom inline"); });
  router->Handle("/worker", [](ResponseWriter&, Request& r) -> Task {
    co_await r.ToWorker();
    throw std::runtime_error("boom on a worker");
  });
  router->Handle("/after-reply", [](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    w.Write("accepted");
    throw 42;
  });
  // A header too long to send: the reply becomes a 500.
  router->Handle("/long-header", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Long", std::string(70000, 'x'));
    w.Write("never sent");
  });
  router->Handle("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  RunningServer s(router, ServerOptions{.logError = log.sink()});
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* logLine;
  };
  const Case kCases[] = {
      {"/inline", 500, "Internal Server Error\n", "HTTP handler failed: method=GET path=/inline err=boom inline"},
      {"/worker", 500, "Internal Server Error\n", "HTTP handler failed: method=GET path=/worker err=boom on a worker"},
      {"/after-reply", 202, "accepted", "HTTP handler failed: method=GET path=/after-reply err=unknown exception"},
      {"/long-header", 500, "Internal Server Error\n", "HTTP reply failed: method=GET path=/long-header err=field value too large"},
  };
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto reply = conn->Do("GET", c.path);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    auto lines = log.get();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end());
  }
  auto ok = conn->Do("GET", "/ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(log.get().size(), 4u);
}

// Every reply is reported with the pattern of the route that served it
// (none for a miss or a refusal), its final status and its time.
TEST(Server, ReplyHookHearsTheRoutePatternAndStatus) {
  struct Heard {
    std::string route;
    int status;
    std::chrono::nanoseconds elapsed;
  };
  std::mutex mu;
  std::vector<Heard> heard;
  auto router = std::make_shared<Router>();
  router->Handle("/items/{id}", [](ResponseWriter& w, Request&) { w.Write("item"); });
  router->Handle("/slow", [](ResponseWriter& w, Request& r) -> Task {
    co_await r.ToWorker();
    std::this_thread::sleep_for(30ms);
    w.WriteHeader(202);
  });
  router->Handle("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  RunningServer s(router, ServerOptions{.onReply = [&](std::string_view route, int status, std::chrono::nanoseconds d) {
                    std::scoped_lock lock(mu);
                    heard.push_back({std::string(route), status, d});
                  }});
  struct Case {
    std::string target;
    const char* route;
    int status;
  };
  const Case kCases[] = {
      {"/items/42", "/items/{id}", 200},
      {"/items/43?x=1", "/items/{id}", 200},
      {"/slow", "/slow", 202},
      {"/boom", "/boom", 500},
      {"/items", "", 404},
      {"/items//42", "", 301},
      {"/items/%zz", "", 400},
      {"/" + std::string(40 * 1024, 'a'), "", 414},  // refused before routing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target.substr(0, 20));
    auto reply = HttpDo(s.port(), "GET", c.target);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    // Heard before the reply was sent.
    std::scoped_lock lock(mu);
    ASSERT_EQ(heard.size(), static_cast<size_t>(&c - kCases + 1));
    EXPECT_EQ(heard.back().route, c.route);
    EXPECT_EQ(heard.back().status, c.status);
    EXPECT_GE(heard.back().elapsed.count(), 0);
  }
  std::scoped_lock lock(mu);
  EXPECT_GE(heard[2].elapsed, 30ms);  // the handler's own time is in it
}

TEST(Server, StalledRequestIsClosedWhileOthersAreServed) {
  constexpr auto kStall = 400ms;
  LogLines readErrors;
  RunningServer s(bodyRouter(&readErrors), ServerOptions{.stallTimeout = kStall, .idleTimeout = 60s});
  struct Case {
    const char* name;
    std::string sent;
    bool handlerWaits;  // the handler waits for the body and sees the time-out
  };
  const Case kCases[] = {
      {"nothing sent", "", false},
      {"header cut short", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Le", false},
      {"body cut short", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", true},
      {"chunked body cut short", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n01234",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t errorsBefore = readErrors.get().size();
    auto stalled = HttpConnection::Dial(s.port());
    ASSERT_TRUE(stalled.has_value());
    ASSERT_TRUE(stalled->Send(c.sent).ok());
    // Others are served meanwhile.
    auto other = HttpDo(s.port(), "POST", "/size", "abc", {}, "127.0.0.1", 2s);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_EQ(other->body, sizeOf("abc"));
    auto took = timeToClose(*stalled, 5s);
    ASSERT_TRUE(took.has_value()) << "still open";
    EXPECT_GE(*took + 100ms, kStall / 2);
    // The handler hears of the time-out just after the connection closes.
    auto errors = readErrors.get();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         c.handlerWaits && errors.size() == errorsBefore && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
      errors = readErrors.get();
    }
    if (c.handlerWaits) {
      ASSERT_EQ(errors.size(), errorsBefore + 1);
      EXPECT_EQ(errors.back(), "read request body: no data within the time limit");
    } else {
      EXPECT_EQ(errors.size(), errorsBefore);
    }
  }

  // A body that keeps arriving, however slowly, is not cut off.
  auto slow = HttpConnection::Dial(s.port());
  ASSERT_TRUE(slow.has_value());
  slow->SetTimeout(5s);
  ASSERT_TRUE(slow->Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n").ok());
  for (char c : std::string("12345678")) {
    std::this_thread::sleep_for(kStall / 4);  // the client's pace, not a wait for the server
    ASSERT_TRUE(slow->Send(std::string(1, c)).ok());
  }
  auto reply = slow->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, sizeOf("12345678"));
}

TEST(Server, IdleKeepAliveIsClosedAfterItsTimeout) {
  constexpr auto kIdle = 400ms;
  RunningServer s(bodyRouter(), ServerOptions{.stallTimeout = 60s, .idleTimeout = kIdle});
  auto conn = HttpConnection::Dial(s.port());
  ASSERT_TRUE(conn.has_value());
  // A request sent within the idle time is served on the same connection.
  for (int i = 0; i < 3; ++i) {
    auto reply = conn->Do("POST", "/size", "abc");
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    std::this_thread::sleep_for(kIdle / 4);  // the client's pause between requests
  }
  auto took = timeToClose(*conn, 5s);
  ASSERT_TRUE(took.has_value()) << "still open";
  EXPECT_GE(*took, kIdle / 2);
}

// A request head has one deadline, from the connection's start or, on a
// kept-alive connection, from the head's first byte: a client that sends a
// byte now and then is closed once it has passed, however long it would go
// on.
TEST(Server, RequestHeadHasOneDeadlineHoweverItsBytesAreSpread) {
  constexpr auto kStall = 500ms;
  constexpr auto kPace = 100ms;  // the client's pace: far below the stall time
  RunningServer s(bodyRouter(), ServerOptions{.stallTimeout = kStall, .idleTimeout = 60s});
  struct Case {
    const char* name;
    bool keptAlive;  // one request is served first, then the connection rests
  };
  const Case kCases[] = {{"new connection", false}, {"kept alive after a rest longer than the stall time", true}};
  // Long enough to trickle for seconds.
  const std::string head = "GET /size HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'a') + "\r\n\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = HttpConnection::Dial(s.port());
    ASSERT_TRUE(conn.has_value());
    if (c.keptAlive) {
      auto first = conn->Do("POST", "/size", "abc");
      ASSERT_TRUE(first.has_value()) << first.error().message();
      std::this_thread::sleep_for(kStall + 200ms);  // the client rests
    }
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char ch : head) {
      if (!conn->Send(std::string(1, ch)).ok() || conn->PeerClosed(kPace)) {
        closed = true;
        break;
      }
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "still open after trickling the whole head";
    EXPECT_GE(took, kStall / 2);
  }
}

// A body that arrives below the minimum rate once its grace has passed is
// cut off, even though bytes keep coming within the stall time; one above
// the rate arrives whole however long it takes.
TEST(Server, BodyBelowTheMinimumRateIsCutOff) {
  LogLines readErrors;
  RunningServer s(bodyRouter(&readErrors),
                  ServerOptions{.stallTimeout = 5s, .idleTimeout = 60s, .bodyGrace = 300ms, .minBodyRate = 1000});
  struct Case {
    const char* name;
    std::string head;
  };
  const Case kCases[] = {
      {"with a length", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"},
      {"chunked", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = readErrors.get().size();
    auto slow = HttpConnection::Dial(s.port());
    ASSERT_TRUE(slow.has_value());
    slow->SetTimeout(100ms);
    ASSERT_TRUE(slow->Send(c.head).ok());
    // 20 bytes a second, each byte well within the stall time.
    bool sent = true;
    for (int i = 0; i < 200 && sent; ++i) {
      sent = slow->Send("x").ok() && !slow->PeerClosed(50ms);
    }
    EXPECT_FALSE(sent) << "a trickling body was read to its end";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return readErrors.get().size() > before; }, 5s));
    EXPECT_EQ(readErrors.get().back(), "read request body: slower than 1000 bytes per second");
  }
  size_t errors = readErrors.get().size();

  // Twice the rate, for longer than the grace: it gets through.
  auto steady = HttpConnection::Dial(s.port());
  ASSERT_TRUE(steady.has_value());
  steady->SetTimeout(5s);
  ASSERT_TRUE(steady->Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1600\r\n\r\n").ok());
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);  // the client's pace, not a wait for the server
    ASSERT_TRUE(steady->Send(std::string(200, 'b')).ok());
  }
  auto reply = steady->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, sizeOf(std::string(1600, 'b')));
  EXPECT_EQ(readErrors.get().size(), errors);
}

// One client address holds at most its cap of connections: another is
// closed at once, logged once a minute, while other addresses are served;
// once one of its connections ends, it may open another.
TEST(Server, ConnectionsOfOneAddressAreCapped) {
  constexpr int kCap = 3;
  LogLines log;
  RunningServer s(echoRouter(), ServerOptions{.maxClientConns = kCap, .logWarn = log.sink()});
  std::vector<HttpConnection> held;
  for (int i = 0; i < kCap; ++i) {
    auto conn = HttpConnection::DialFrom(s.port(), "127.0.0.2");
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto reply = conn->Do("POST", "/echo", "held");  // taken in and counted
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    held.push_back(std::move(*conn));
  }
  for (int i = 0; i < 2; ++i) {
    auto over = HttpConnection::DialFrom(s.port(), "127.0.0.2");
    ASSERT_TRUE(over.has_value()) << over.error().message();
    EXPECT_TRUE(over->PeerClosed(5s));
  }
  auto other = HttpDo(s.port(), "POST", "/echo", "other", {}, "127.0.0.1", 5s);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(log.get(), std::vector<std::string>{"HTTP connection refused: remote=127.0.0.2 open=3 limit=3"});

  held.pop_back();
  // The server learns of the end a moment later.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto again = HttpConnection::DialFrom(s.port(), "127.0.0.2");
        return again.has_value() && again->Do("POST", "/echo", "again").has_value();
      },
      5s));
}

// The I/O threads beside the first that cannot start fail the start with
// the error, and nothing escapes (before, std::system_error did).
void listenWithoutThreads() {
  Server server("127.0.0.1", 0, echoRouter(), ServerOptions{.ioThreads = 2});
  testsupport::NoNewThreads limit;
  varnel::Error err = server.ListenAndServe();
  if (err.ok()) testsupport::NoNewThreads::fail("ListenAndServe succeeded without its threads");
  if (err.message() != "listen tcp 127.0.0.1:0: start I/O thread: resource temporarily unavailable") {
    std::fprintf(stderr, "FAILED: %s\n", err.message().c_str());
    std::exit(1);
  }
  // Ends without the exit handlers: the leak checker's, under the address
  // sanitizer, needs a thread of its own, which the limit still refuses.
  std::_Exit(0);
}

TEST(ServerDeathTest, StartFailsWhenItsThreadsCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(listenWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

// A handler that holds a worker until released; owns what it shares with
// the test, since it may outlive the server.
struct Hold {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::atomic<pid_t> worker{0};  // the thread the handler ran on
};

Task hold(std::shared_ptr<Hold> h, ResponseWriter& w, Request& req) {
  co_await req.ToWorker();
  h->worker = ::gettid();
  ++h->entered;
  while (!h->release) std::this_thread::sleep_for(1ms);
  w.Write("held");
  ++h->left;
}

// Hundreds of clients that announce a body and send nothing more, clients
// resting between requests and half-sent headers do not hold Shutdown up;
// a handler that runs past the shutdown wait is left to finish on its own.
TEST(Server, ShutdownDoesNotWaitForStalledClients) {
  constexpr int kStalled = 300;
  // A stop that waited for the stalled clients would last their time limit;
  // one that does not lasts about the shutdown wait. The bound between the
  // two leaves room for a busy machine.
  constexpr auto kClientLimit = 120s;
  constexpr auto kShutdownWait = 500ms;
  constexpr auto kBound = 60s;
  constexpr auto kWait = 30s;
  auto held = std::make_shared<Hold>();
  auto router = bodyRouter();
  router->Handle("/hold", [held](ResponseWriter& w, Request& req) { return hold(held, w, req); });
  auto s = std::make_unique<RunningServer>(
      router, ServerOptions{.stallTimeout = kClientLimit,
                            .idleTimeout = kClientLimit,
                            .shutdownWait = kShutdownWait,
                            .maxClientConns = 0});  // every client is 127.0.0.1
  std::vector<HttpConnection> conns;
  for (int i = 0; i < kStalled; ++i) {
    auto conn = HttpConnection::Dial(s->port());
    ASSERT_TRUE(conn.has_value()) << i << ": " << conn.error().message();
    const char* kinds[] = {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n",
                           "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
                           "GET /si", ""};
    ASSERT_TRUE(conn->Send(kinds[i % 4]).ok());
    conns.push_back(std::move(*conn));
  }
  auto blocked = std::async(std::launch::async, [&] { return HttpDo(s->port(), "GET", "/hold"); });
  for (auto deadline = std::chrono::steady_clock::now() + kWait; held->entered == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Every connection has been taken in: one more request is answered.
  auto probe = HttpDo(s->port(), "POST", "/size", "abc", {}, "127.0.0.1", kWait);
  ASSERT_TRUE(probe.has_value()) << probe.error().message();

  auto start = std::chrono::steady_clock::now();
  s.reset();  // Shutdown, then the end of ListenAndServe and the server
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kBound);
  EXPECT_GE(took, kShutdownWait - 100ms);  // it did wait for the handler, up to its bound
  // The stalled clients never sent more nor closed; the server closed them.
  for (auto& conn : conns) EXPECT_TRUE(timeToClose(conn, kWait).has_value());
  // The handler's connection is closed; the handler finishes on its own.
  EXPECT_FALSE(blocked.get().has_value());
  held->release = true;
  // The handler's worker ends after it, and is joined at the latest when
  // the process exits: the test ends only once that thread has ended, so
  // the exit finds it ready to be joined.
  for (auto deadline = std::chrono::steady_clock::now() + kWait; held->left == 0 || threadAlive(held->worker);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Server, WorkersAreBoundedAndExtraHandlersQueue) {
  constexpr int kBound = 2;
  constexpr int kRequests = 6;
  LogLines log;
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto router = std::make_shared<Router>();
  router->Handle("/hold", [&](ResponseWriter& w, Request& r) -> Task {
    co_await r.ToWorker();
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (!release) std::this_thread::sleep_for(1ms);
    --running;
    w.Write("held");
  });
  RunningServer s(router, ServerOptions{.maxWorkers = kBound, .logWarn = log.sink()});
  std::vector<std::future<Result<testing::HttpReply>>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return HttpDo(s.port(), "GET", "/hold"); }));
  }
  for (auto deadline = std::chrono::steady_clock::now() + 5s; running < kBound || log.get().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  release = true;
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "held");
  }
  EXPECT_EQ(most, kBound);
  // Once per spell of queueing; requests still arriving after the release
  // may start another.
  auto lines = log.get();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line, "HTTP workers busy: all 2 in use, requests wait in a queue");
}

TEST(Server, ListenFailureNamesTheAddress) {
  RunningServer first(echoRouter());
  Server second("127.0.0.1", first.port(), echoRouter());
  varnel::Error err = second.ListenAndServe();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
}

}  // namespace
}  // namespace varnel::http
