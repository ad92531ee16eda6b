// The configuration routes seen from another machine: the service runs in
// a network namespace of its own, the client in a second one, joined by a
// veth pair with a private /30. Needs root and iproute2; skips otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "routes/pages.h"
#include "support/http_client.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "routes/routes.h"
#include "service/service.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Both ends live only inside the namespaces this test creates.
constexpr const char* kServerIP = "10.213.7.1";
// The two addresses form the /30 that SetUp gives the veth pair: one end in the server namespace,
// one in the client namespace.
constexpr const char* kClientIP = "10.213.7.2";

// One request to ip:port on a fresh connection made from the calling
// thread, so that the socket belongs to that thread's network namespace.
Result<HttpReply> httpTo(const std::string& ip, uint16_t port, const std::string& method,
                         const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  // Each call creates its own io_context and socket on the calling thread; a socket belongs to the
  // network namespace that was current when it was created.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(ip), port), ec);
  if (ec) return Fail(Error::New("connect: " + ec.message()));
  // 11 is Beast's version number for HTTP/1.1. A method Beast does not know becomes verb::unknown,
  // and method_string then sends the text exactly as given.
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  // Host is set before the caller's headers, so a "Host" entry in headers replaces it. The
  // forged-loopback case depends on this.
  req.set(bhttp::field::host, fmt::format("{}:{}", ip, port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(stream, req, ec);
  if (ec) return Fail(Error::New("write: " + ec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A reply to HEAD carries a Content-Length but no body, so the parser is told to skip the body;
  // otherwise the read would wait for bytes that never arrive.
  parser.skip(method == "HEAD");
  bhttp::read(stream, buffer, parser, ec);
  if (ec) return Fail(Error::New("read: " + ec.message()));
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) reply.header.Add(std::string(f.name_string()), std::string(f.value()));
  reply.body = parser.get().body();
  return reply;
}

// The command's output is discarded, and only exit status 0 counts as success.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs fn on a thread that has joined the named network namespace; sockets
// it creates (and threads it starts) belong to that namespace.
Error inNetns(const std::string& name, const std::function<void()>& fn) {
  Error result;
  // setns changes only the thread that calls it, so the switch is made on a new thread. The test's
  // own thread stays in its original namespace.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // On failure, fn is not run and the error is returned; result stays default-constructed when
    // entry succeeds.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      result = Error::New(fmt::format("cannot enter network namespace {}", name));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  // Joining before returning keeps result and the references captured by fn valid until the caller
  // reads them.
  t.join();
  return result;
}

class AdminRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root check comes before the names are set, so TearDown finds them empty and deletes
    // nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    if (!run("ip -V")) GTEST_SKIP() << "iproute2 ('ip') is not installed";
    const int pid = ::getpid();
    serverNs_ = fmt::format("varnel-adm-s{}", pid);
    clientNs_ = fmt::format("varnel-adm-c{}", pid);
    // The pid keeps the names of concurrent runs apart, while "vas" and "vac" keep the interface
    // names within the 15 characters Linux allows.
    const std::string vs = fmt::format("vas{}", pid), vc = fmt::format("vac{}", pid);
    const std::vector<std::string> steps = {
        "ip netns add " + serverNs_,
        "ip netns add " + clientNs_,
        fmt::format("ip link add {} netns {} type veth peer name {} netns {}", vs, serverNs_, vc, clientNs_),
        fmt::format("ip -n {} addr add {}/30 dev {}", serverNs_, kServerIP, vs),
        fmt::format("ip -n {} addr add {}/30 dev {}", clientNs_, kClientIP, vc),
        fmt::format("ip -n {} link set {} up", serverNs_, vs),
        fmt::format("ip -n {} link set {} up", clientNs_, vc),
        fmt::format("ip -n {} link set lo up", serverNs_),
    };
    for (const std::string& step : steps) {
      if (!run(step)) GTEST_SKIP() << "cannot set up network namespaces here (" << step << " failed)";
    }
    s_ = std::make_unique<Service>(ServiceOptions{"0.0.0.0", 0, routes::NewRouter});
    // The service starts inside the server namespace, so its listening socket and the threads it
    // starts live there. WaitListening is still called from the test's own thread.
    ASSERT_TRUE(inNetns(serverNs_, [&] { s_->Start(cfg(), log()); }).ok());
    auto port = s_->WaitListening(5s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  void TearDown() override {
    if (s_) s_->Stop();
    s_.reset();
    // The namespaces are deleted even when a step in SetUp failed partway.
    if (!serverNs_.empty()) (void)run("ip netns del " + serverNs_);
    if (!clientNs_.empty()) (void)run("ip netns del " + clientNs_);
  }
  std::string cfg() const { return dir_.File("config.json"); }
  std::string log() const { return dir_.File("run.log"); }

  // One request from the client namespace, or from the server's own
  // loopback when `fromLoopback`.
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    bool fromLoopback = false) {
    // Starts out failed, so if entering the namespace fails and the lambda never runs, the reply
    // still reports an error.
    Result<HttpReply> reply = Fail(Error::New("not sent"));
    Error err = inNetns(fromLoopback ? serverNs_ : clientNs_, [&] {
      reply = httpTo(fromLoopback ? "127.0.0.1" : kServerIP, port_, method, target, body, headers);
    });
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
    return reply ? *reply : HttpReply{};
  }
  std::string lastLogLine() {
    std::vector<std::string> lines = testsupport::LogMessages(file::ReadFile(log()).value_or(""));
    return lines.empty() ? "" : lines.back();
  }
  // "<prefix><client ip>:<port>" with some port.
  static bool namesClient(const std::string& line, const std::string& prefix) {
    std::string head = prefix + kClientIP + ":";
    if (!line.starts_with(head) || line.size() == head.size()) return false;
    return line.find_first_not_of("0123456789", head.size()) == std::string::npos;
  }

  std::string serverNs_, clientNs_;
  testsupport::TempDir dir_{"varnel-admin-remote-"};
  std::unique_ptr<Service> s_;
  uint16_t port_ = 0;
};

TEST_F(AdminRemoteTest, ConfigurationRoutesRefuseAnotherMachine) {
  const std::string saveBody = R"([{"name":"evil","address":"10.213.7.2","telegram_chat_id":"666"}])";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case kCases[] = {
      {"list", "GET", "/api/config", {}},
      {"save", "POST", "/api/config", {}},
      {"wrong method is still 403", "PUT", "/api/config", {}},
      {"test print", "POST", "/api/config/test/evil", {}},
      {"forged loopback headers",
       "POST",
       "/api/config",
       {{"Host", "127.0.0.1:8069"}, {"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpReply r = request(c.method, c.target, saveBody, c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden\n");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    // Every refusal writes a deny line that names the client namespace's address.
    EXPECT_TRUE(namesClient(lastLogLine(), "WARN: deny config api access from ")) << lastLogLine();
  }
  HttpReply page = request("GET", "/config");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, kDenyPage);
  EXPECT_TRUE(namesClient(lastLogLine(), "WARN: deny config access from ")) << lastLogLine();
  // None of the refused saves created the configuration file.
  EXPECT_FALSE(fs::exists(cfg()));

  // The same service answers its own loopback.
  HttpReply local = request("GET", "/api/config", "", {}, /*fromLoopback=*/true);
  // From the server's own loopback, the same route answers with the empty list.
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "[]\n");
}

TEST_F(AdminRemoteTest, OpenRoutesAnswerAnotherMachine) {
  // The log page and the log API answer another machine without any check of Host or Origin.
  HttpReply page = request("GET", "/log");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kLogPage);
  HttpReply api = request("POST", "/api/log?offset=0");
  EXPECT_EQ(api.status, 200);
  auto content = file::ReadFile(log());
  ASSERT_TRUE(content.has_value());
  // The size in the reply must equal the file as read after the request.
  EXPECT_NE(api.body.find(fmt::format("\"size\":{},\"truncated\":false}}", content->size())), std::string::npos)
      << api.body;
  HttpReply ping = request("GET", "/ping");
  // With no configuration loaded, /ping answers 503, still carrying the CORS header.
  EXPECT_EQ(ping.status, 503);
  EXPECT_EQ(ping.body, "no printers configured\n");
  EXPECT_EQ(ping.header.Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace varnel
