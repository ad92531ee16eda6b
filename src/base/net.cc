// TCP client sockets: connect with a time-out, writes with deadlines.
#include "base/net.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/net_for_test.h"
#include "base/netaddr.h"
#include "base/unique_fd.h"

namespace varnel::net {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";
constexpr std::string_view kTimeoutText = "i/o timeout";

// "connection refused": the C library's text with a lower-case start.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The leaf of a network error. Time-outs and closed connections carry their
// own kind; every other failure is kNetwork.
Error leaf(ErrorKind kind, std::string text) { return Error::New(kind, std::move(text)); }

Error syscallError(std::string_view call, int err) {
  if (err == ETIMEDOUT) return leaf(ErrorKind::kTimeout, fmt::format("{}: {}", call, errnoText(err)));
  return leaf(ErrorKind::kNetwork, fmt::format("{}: {}", call, errnoText(err)));
}

Error timeoutError() { return leaf(ErrorKind::kTimeout, std::string(kTimeoutText)); }

// A dial that the stop of the job it runs in ended (CurrentCancel).
Error stoppedError(std::string_view step) { return leaf(ErrorKind::kCancelled, fmt::format("{}: stopped", step)); }

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

std::string endpointText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return sockaddrText(ss);
}

// Milliseconds until `deadline` for poll, rounded up so a wait never ends
// early; -1 without a deadline, 0 once it has passed.
int pollTimeout(TimePoint deadline) {
  if (deadline == TimePoint{}) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Connects one resolved address. On success the socket is connected and
// non-blocking. A stop of the current job ends the wait at once: a
// printer that does not answer would otherwise hold the stop for the
// whole connect time-out.
Result<UniqueFd> connectOne(const addrinfo* ai, TimePoint deadline) {
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return Fail(syscallError("socket", errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(syscallError("connect", errno));
  std::atomic<bool> stopped{false};
  // Shutting the socket down ends the connect attempt and wakes the poll.
  // Removed before the socket closes.
  CancelToken::CutCallback onStop = CurrentCancel().OnStop([&stopped, raw = fd.get()] {
    stopped = true;
    ::shutdown(raw, SHUT_RDWR);
  });
  for (;;) {
    if (stopped) return Fail(stoppedError("connect"));
    pollfd p{fd.get(), POLLOUT, 0};
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != TimePoint{}) return Fail(timeoutError());
    int n = ::poll(&p, 1, timeout);
    if (stopped) return Fail(stoppedError("connect"));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(syscallError("poll", errno));
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
      return Fail(syscallError("getsockopt", errno));
    }
    if (soErr != 0) return Fail(syscallError("connect", soErr));
    return fd;
  }
}

addrinfo tcpHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// The C library's look-up, told to ask each name server once and wait a
// second for it: a dial gives up after its own limit anyway, and an
// abandoned look-up then ends soon, so its thread can be joined.
int systemLookup(const std::string& host, const std::string& port, addrinfo** out) {
  // The resolver state is the calling thread's own.
  if (::res_init() == 0) {
    _res.retrans = 1;
    _res.retry = 1;
  }
  addrinfo hints = tcpHints(0);
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, out);
}

// One host-name look-up and its outcome.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu; the fields below are set before it and never change after
  int rc = 0;              // getaddrinfo's result
  int err = 0;             // errno, for EAI_SYSTEM
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// Runs each look-up on a thread of its own, so that a dial waits for it only
// until its deadline. Dials of the same host and port share a look-up in
// progress, so a printer whose name does not resolve has at most one thread.
// Finished threads are joined by the next Start and by the destructor.
class Resolver {
 public:
  ~Resolver() {
    std::list<Running> all;
    {
      std::scoped_lock lock(mu_);
      all = std::move(running_);
    }
    for (Running& r : all) r.thread.join();
  }

  // The look-up of host:port, started now or already in progress; an error
  // when no thread can be started.
  Result<std::shared_ptr<Lookup>> Start(const std::string& host, const std::string& port) {
    std::scoped_lock lock(mu_);
    reapLocked();
    const std::string key = host + '\n' + port;
    for (Running& r : running_) {
      if (r.key != key) continue;
      std::scoped_lock lookupLock(r.lookup->mu);
      if (!r.lookup->done) return r.lookup;
    }
    auto lookup = std::make_shared<Lookup>();
    LookupFunc fn = lookup_ ? lookup_ : LookupFunc(systemLookup);
    // The entry comes first, so a thread that starts always has its owner.
    running_.push_back(Running{key, lookup, std::thread()});
    try {
      running_.back().thread = std::thread([lookup, fn = std::move(fn), host, port] {
        addrinfo* list = nullptr;
        int rc = fn(host, port, &list);
        int err = errno;
        {
          std::scoped_lock lookupLock(lookup->mu);
          lookup->rc = rc;
          lookup->err = err;
          lookup->list = list;
          lookup->done = true;
        }
        lookup->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      running_.pop_back();
      return Fail(leaf(ErrorKind::kNetwork, errnoText(e.code().value())));
    }
    return lookup;
  }

  void SetLookup(LookupFunc fn) {
    std::scoped_lock lock(mu_);
    lookup_ = std::move(fn);
  }

 private:
  struct Running {
    std::string key;
    std::shared_ptr<Lookup> lookup;
    std::thread thread;
  };

  // Joins the threads whose look-up has finished; each has at most a return
  // left to run.
  void reapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      bool done;
      {
        std::scoped_lock lookupLock(it->lookup->mu);
        done = it->lookup->done;
      }
      if (!done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = running_.erase(it);
    }
  }

  std::mutex mu_;               // guards running_ and lookup_
  std::list<Running> running_;  // every thread not yet joined
  LookupFunc lookup_;           // empty: systemLookup
};

Resolver& resolver() {
  static Resolver r;
  return r;
}

Error lookupError(std::string_view name, int rc, int err) {
  std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
  if (rc == EAI_SYSTEM) why = errnoText(err);
  return Error::Wrap(fmt::format("dial tcp: lookup {}", name), leaf(ErrorKind::kNetwork, why));
}

}  // namespace

void SetLookupForTest(LookupFunc lookup) { resolver().SetLookup(std::move(lookup)); }

Error ClosedError() { return leaf(ErrorKind::kClosed, std::string(kClosedText)); }

Conn::Conn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Conn::~Conn() { (void)Close(); }  // nothing to report from a destructor

Error Conn::Close() {
  if (fd_ >= 0) {
    // The descriptor is gone whatever close reports; retrying is wrong on Linux.
    ::close(fd_);
    fd_ = -1;
  }
  return Error();
}

void Conn::Interrupt() {
  interrupted_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error Conn::opError(std::string_view op, Error cause) const {
  return Error::Wrap(fmt::format("{} tcp {}->{}", op, local_, remote_), std::move(cause));
}

Error Conn::SetWriteDeadline(TimePoint deadline) {
  if (fd_ < 0) return Error::Wrap(fmt::format("set tcp {}", local_), ClosedError());
  writeDeadline_ = deadline;
  return Error();
}

Conn::WriteResult Conn::Write(std::span<const uint8_t> data) {
  WriteResult res;
  if (fd_ < 0) {
    res.err = opError("write", ClosedError());
    return res;
  }
  while (res.written < data.size()) {
    if (interrupted_) {
      res.err = opError("write", ClosedError());
      return res;
    }
    if (writeDeadline_ != TimePoint{} && Clock::now() >= writeDeadline_) {
      res.err = opError("write", timeoutError());
      return res;
    }
    ssize_t n = ::send(fd_, data.data() + res.written, data.size() - res.written, MSG_NOSIGNAL);
    if (n > 0) {
      res.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      res.err = opError("write", leaf(ErrorKind::kNetwork, errnoText(errno)));
      return res;
    }
    // The socket buffer is full: wait until the peer takes data or the
    // deadline passes (checked at the top of the loop).
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, pollTimeout(writeDeadline_)) < 0 && errno != EINTR) {
      res.err = opError("write", leaf(ErrorKind::kNetwork, errnoText(errno)));
      return res;
    }
  }
  return res;
}

Error Conn::WaitSent(TimePoint deadline) {
  if (fd_ < 0) return opError("write", ClosedError());
  // Nothing signals an empty send queue, so the queue is polled, at first
  // often (a printer that keeps up drains at once), then every 25 ms. The
  // wait itself is a poll for errors only, so a reset ends it at once.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // A shut-down socket reports a hang-up at once: the poll below would spin.
    if (interrupted_) return opError("write", ClosedError());
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return opError("write", leaf(ErrorKind::kNetwork, errnoText(soErr)));
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      return opError("write", leaf(ErrorKind::kNetwork, errnoText(errno)));
    }
    // A reset whose error was already taken by an earlier call leaves the
    // socket closed.
    if (info.tcpi_state == TCP_CLOSE) return opError("write", leaf(ErrorKind::kNetwork, errnoText(ECONNRESET)));
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return opError("write", leaf(ErrorKind::kNetwork, errnoText(errno)));
    if (queued == 0) return Error();
    if (deadline != TimePoint{} && Clock::now() >= deadline) return opError("write", timeoutError());

    int timeout = static_cast<int>(pause.count());
    if (int left = pollTimeout(deadline); left >= 0 && left < timeout) timeout = left;
    pollfd p{fd_, 0, 0};  // POLLERR and POLLHUP are always reported
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
      return opError("write", leaf(ErrorKind::kNetwork, errnoText(errno)));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

Result<size_t> Conn::Read(std::span<uint8_t> buf, TimePoint deadline) {
  if (fd_ < 0) return Fail(opError("read", ClosedError()));
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(opError("read", leaf(ErrorKind::kEOF, "EOF")));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(opError("read", leaf(ErrorKind::kNetwork, errnoText(errno))));
    }
    int timeout = pollTimeout(deadline);
    if (timeout == 0) return Fail(opError("read", timeoutError()));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
      return Fail(opError("read", leaf(ErrorKind::kNetwork, errnoText(errno))));
    }
  }
}

Result<size_t> Conn::Discard() {
  if (fd_ < 0) return Fail(opError("read", ClosedError()));
  size_t dropped = 0;
  uint8_t buf[256];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return dropped;  // the end is for the next read to report
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return dropped;
    return Fail(opError("read", leaf(ErrorKind::kNetwork, errnoText(errno))));
  }
}

Result<std::shared_ptr<Conn>> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
  TimePoint deadline{};
  if (timeout > std::chrono::nanoseconds::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  Result<netaddr::HostPort> split = netaddr::SplitHostPort(address);
  if (!split) {
    // A malformed address fails like an unreachable printer, so the print
    // job treats it the same way.
    return Fail(Error::Wrap("dial tcp", leaf(ErrorKind::kNetwork, split.error().message())));
  }
  const std::string& host = split->host;
  const std::string& port = split->port;

  const std::string_view name = host.empty() ? address : std::string_view(host);

  // A numeric host (or an empty one: the local system, as for a listener)
  // needs no look-up and is converted at once.
  addrinfo hints = tcpHints(AI_NUMERICHOST);
  addrinfo* numeric = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &numeric);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(numeric, &::freeaddrinfo);
  std::shared_ptr<Lookup> lookup;
  const addrinfo* list = numeric;
  if (rc == EAI_NONAME && !host.empty()) {
    Result<std::shared_ptr<Lookup>> started = resolver().Start(host, port);
    if (!started) return Fail(Error::Wrap(fmt::format("dial tcp: lookup {}", name), started.error()));
    lookup = *std::move(started);
    // A stop of the current job ends the wait as it ends a connect.
    const CancelToken& cancel = CurrentCancel();
    CancelToken::CutCallback onStop = cancel.OnStop([&lookup] {
      std::scoped_lock lock(lookup->mu);
      lookup->cv.notify_all();
    });
    std::unique_lock lock(lookup->mu);
    auto finished = [&] { return lookup->done || cancel.StopRequested(); };
    if (deadline == TimePoint{}) {
      lookup->cv.wait(lock, finished);
    } else if (!lookup->cv.wait_until(lock, deadline, finished)) {
      return Fail(Error::Wrap(fmt::format("dial tcp: lookup {}", name), timeoutError()));
    }
    if (!lookup->done) return Fail(Error::Wrap(fmt::format("dial tcp: lookup {}", name), stoppedError("lookup")));
    rc = lookup->rc;
    if (rc != 0) return Fail(lookupError(name, rc, lookup->err));
    list = lookup->list;
  } else if (rc != 0) {
    return Fail(lookupError(name, rc, errno));
  }

  Error first;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    Result<UniqueFd> fd = connectOne(ai, deadline);
    if (fd) {
      int raw = fd->release();
      return std::shared_ptr<Conn>(new Conn(raw, endpointText(raw, false), endpointText(raw, true)));
    }
    if (first.ok()) first = Error::Wrap(fmt::format("dial tcp {}", sockaddrText(ss)), fd.error());
    // The time limit covers all addresses, and a stop ends the dial.
    if (fd.error().Is(ErrorKind::kTimeout) || fd.error().Is(ErrorKind::kCancelled)) break;
  }
  return Fail(first);
}

}  // namespace varnel::net
