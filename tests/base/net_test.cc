#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/net_for_test.h"
#include "support/fake_printer.h"

namespace varnel::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a free port; connections wait in its
// backlog.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A look-up that counts its calls and, while held, blocks until let go;
// then it answers 127.0.0.1 for any name but "nosuch.test".
class FakeLookup {
 public:
  FakeLookup() {
    SetLookupForTest([this](const std::string& host, const std::string& port, addrinfo** out) {
      std::unique_lock lock(mu_);
      ++calls_;
      ++active_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --active_;
      cv_.notify_all();
      if (host == "nosuch.test") return EAI_NONAME;
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICHOST;
      return ::getaddrinfo("127.0.0.1", port.c_str(), &hints, out);
    });
  }
  ~FakeLookup() {
    SetLookupForTest(nullptr);
    // A look-up thread may still be in the function: let it leave.
    std::unique_lock lock(mu_);
    held_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  void Hold() {
    std::scoped_lock lock(mu_);
    held_ = true;
  }
  void Release() {
    std::scoped_lock lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // Waits until the look-up has been called `n` times in all.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  int calls_ = 0;      // guarded by mu_
  int active_ = 0;     // calls not yet returned, guarded by mu_
};

TEST(Dial, NumericHostsAreNeverLookedUp) {
  FakeLookup lookup;
  Listener listener;
  auto conn = Dial("127.0.0.1:" + listener.port(), 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + listener.port());
  // Numeric hosts that cannot be reached, or with no host at all, fail or
  // connect without a look-up too.
  EXPECT_FALSE(Dial("[::ffff:127.0.0.1]:1", 5s).has_value());
  // Formatted, not ":" + port: g++ 12 takes that insert's inlined copy for
  // an overlapping one (-Wrestrict) at -O3.
  auto local = Dial(fmt::format(":{}", listener.port()), 5s);
  EXPECT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(lookup.calls(), 0);
}

TEST(Dial, ALookupThatOutlastsTheLimitEndsTheDial) {
  FakeLookup lookup;
  Listener listener;
  lookup.Hold();
  auto conn = Dial("slow.test:" + listener.port(), 200ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp: lookup slow.test: i/o timeout");
  EXPECT_TRUE(conn.error().Is(ErrorKind::kTimeout));
  // The dial ended while its look-up was still held.
  ASSERT_TRUE(lookup.WaitCalls(1));

  // Further dials of the name wait for the same look-up instead of starting
  // one each; one without a limit gets its result once it ends.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Dial("slow.test:" + listener.port(), 10ms).has_value());
  auto patient = std::async(std::launch::async, [&] { return Dial("slow.test:" + listener.port(), {}); });
  EXPECT_EQ(patient.wait_for(100ms), std::future_status::timeout);
  lookup.Release();
  auto late = patient.get();
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_EQ((*late)->RemoteAddr(), "127.0.0.1:" + listener.port());
  EXPECT_EQ(lookup.calls(), 1);

  // Once it has ended, the next dial looks the name up again.
  auto again = Dial("slow.test:" + listener.port(), 5s);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(lookup.calls(), 2);
}

// A stop of the job a dial runs in ends its wait at once, in a look-up and
// in a connect to a printer that does not answer, with a kCancelled error;
// otherwise only the dial's time limit would end it.
TEST(Dial, AStopEndsTheWaitAtOnce) {
  FakeLookup lookup;
  lookup.Hold();
  auto silent = testsupport::FakePrinter::Start({.mode = testsupport::FakeMode::kBlackhole});
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  struct Case {
    const char* name;
    std::string address;
    std::string want;
  };
  const Case kCases[] = {
      {"look-up", "slow.test:9100", "dial tcp: lookup slow.test: lookup: stopped"},
      {"connect", (*silent)->Address(), "dial tcp " + (*silent)->Address() + ": connect: stopped"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CancelSource source;
    auto dial = std::async(std::launch::async, [&] {
      CancelScope scope(source.Token());
      return Dial(c.address, 60s);
    });
    EXPECT_EQ(dial.wait_for(200ms), std::future_status::timeout);  // it waits
    source.RequestStop();
    ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
    auto got = dial.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Dial, LookupFailuresNameTheHost) {
  FakeLookup lookup;
  auto conn = Dial("nosuch.test:9100", 5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp: lookup nosuch.test: no such host");
  EXPECT_TRUE(conn.error().Is(ErrorKind::kNetwork));
  EXPECT_FALSE(conn.error().Is(ErrorKind::kTimeout));
}

TEST(Dial, SystemLookupOfLocalhost) {
  Listener listener;
  auto conn = Dial("localhost:" + listener.port(), 5s);
  if (!conn && conn.error().message().starts_with("dial tcp: lookup localhost")) {
    GTEST_SKIP() << "localhost does not resolve here: " << conn.error().message();
  }
  // localhost may name ::1 first, where nothing listens; 127.0.0.1 follows.
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + listener.port());
}

}  // namespace
}  // namespace varnel::net
