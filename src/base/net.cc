// TCP client sockets: connect with a time-out, writes with deadlines.
#include "base/net.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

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
// non-blocking.
Result<UniqueFd> connectOne(const addrinfo* ai, TimePoint deadline) {
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return Fail(syscallError("socket", errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(syscallError("connect", errno));
  for (;;) {
    pollfd p{fd.get(), POLLOUT, 0};
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != TimePoint{}) return Fail(timeoutError());
    int n = ::poll(&p, 1, timeout);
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

}  // namespace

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

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // An empty host means the local system, as for a listener.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    if (rc == EAI_SYSTEM) why = errnoText(errno);
    return Fail(Error::Wrap(fmt::format("dial tcp: lookup {}", host.empty() ? address : host),
                            leaf(ErrorKind::kNetwork, why)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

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
    if (fd.error().Is(ErrorKind::kTimeout)) break;  // the time limit covers all addresses
  }
  return Fail(first);
}

}  // namespace varnel::net
