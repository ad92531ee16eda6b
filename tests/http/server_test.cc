#include "http/server.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace varnel::http {
namespace {

using testing::HttpConnection;
using testing::HttpDo;
using namespace std::chrono_literals;

// A server on 127.0.0.1 with a free port, serving on its own thread.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<Router> router)
      : server_(std::make_shared<Server>("127.0.0.1", 0, std::move(router))) {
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

std::shared_ptr<Router> echoRouter(std::atomic<bool>* release = nullptr, std::atomic<int>* entered = nullptr) {
  auto r = std::make_shared<Router>();
  r->Handle("/echo", [](ResponseWriter& w, Request& req) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(req.method + " " + req.body + " " + req.remoteAddr.substr(0, 10));
  });
  r->Handle("/block", [release, entered](ResponseWriter& w, Request&) {
    if (entered) ++*entered;
    while (release && !release->load()) std::this_thread::sleep_for(5ms);
    w.Write("done");
  });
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

TEST(Server, ListenFailureNamesTheAddress) {
  RunningServer first(echoRouter());
  Server second("127.0.0.1", first.port(), echoRouter());
  varnel::Error err = second.ListenAndServe();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
}

}  // namespace
}  // namespace varnel::http
