// Fuzzes the server's connection code: each input is what one client sends
// on one plain connection to a real Server on loopback (request lines,
// headers, bodies with a length or chunked, several requests in a row),
// followed by the end of its input. Invariants: the server never throws
// inside its connection code (it would log an error), it closes the
// connection soon after the input ends, what it sends starts as an HTTP
// reply, and it keeps answering other clients.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;
namespace http = varnel::http;

// Longer than any reply or linger takes: a connection still open after
// this is a hang.
constexpr auto kCloseWait = 30s;

[[noreturn]] void die(std::string_view why) {
  std::fprintf(stderr, "http_server_fuzzer: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

http::Task sizeOf(http::ResponseWriter& w, http::Request& req) {
  auto body = co_await req.ReadBody();
  if (!body) {
    http::Error(w, body.error().message(), 400);
    co_return;
  }
  w.Write(std::to_string(body->size()));
}

http::Task onWorker(http::ResponseWriter& w, http::Request& req) {
  co_await req.ToWorker();
  auto body = co_await req.ReadBody();
  w.Write(body ? std::string(*body).substr(0, 16) : std::string("no body"));
}

std::shared_ptr<http::Router> router() {
  auto r = std::make_shared<http::Router>();
  r->Handle("/size", sizeOf);
  r->Handle("/worker", onWorker);
  r->Handle("/ignore", [](http::ResponseWriter& w, http::Request&) { w.Write("ignored"); });
  r->Handle("/ping", [](http::ResponseWriter& w, http::Request&) { w.Write("pong"); });
  r->Handle("/{name}/cgi-bin/epos/service.cgi", [](http::ResponseWriter& w, http::Request& req) {
    w.Header().Set("X-Name", req.PathValue("name"));
    w.WriteHeader(204);
  });
  return r;
}

// The server, serving on its own thread until the process ends.
class Fixture {
 public:
  Fixture()
      : server_("127.0.0.1", 0, router(),
                http::ServerOptions{.stallTimeout = 5s,
                                    .idleTimeout = 5s,
                                    .shutdownWait = 1s,
                                    .maxWorkers = 4,
                                    .maxBodyBytes = 1 << 20,
                                    .logError = [](std::string_view line) { die(line); },
                                    .logWarn = {},
                                    .tls = std::nullopt}) {
    std::promise<uint16_t> bound;
    server_.OnListening([&bound](uint16_t port) { bound.set_value(port); });
    thread_ = std::thread([this] {
      if (varnel::Error err = server_.ListenAndServe(); !err.ok()) die(err.message());
    });
    port_ = bound.get_future().get();
  }
  ~Fixture() {
    server_.Shutdown();
    thread_.join();
  }

  // Sends `input`, ends the sending side, and gives all the server sent
  // until it closed.
  std::string Exchange(std::string_view input) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    std::string got;
    size_t sent = 0;
    bool writing = true;
    if (input.empty()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) die("the server kept the connection open");
      pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) < 0) die("poll");
      if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = input.size();  // closed by the server
        if (sent == input.size()) {
          ::shutdown(fd, SHUT_WR);
          writing = false;
        }
      }
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          break;  // closed (or reset) by the server
        }
      }
    }
    ::close(fd);
    return got;
  }

 private:
  http::Server server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  Fixture& f = fixture();
  std::string got = f.Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) die("reply does not start with a status line: " + got.substr(0, 64));
  // Now and then: the server still serves a plain request.
  if (++runs % 16 == 0) {
    std::string pong = f.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    if (pong.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || pong.find("\r\n\r\npong") == std::string::npos) {
      die("no pong: " + pong.substr(0, 64));
    }
  }
  return 0;
}
