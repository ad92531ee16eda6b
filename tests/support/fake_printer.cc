/*
 * A TCP server thread that plays a network receipt printer for tests. Start binds the socket and
 * creates a wake pipe in open(), then a background thread runs run(), a poll loop that accepts
 * connections and reads them as the mode and timing options allow. Each read goes through take(),
 * which splits status requests, answered at once or held back, from data counted by record(). Test
 * threads share every mutable field with that thread under mu_. ComeUp and Resume write to the
 * pipe so a blocked poll rebuilds its descriptor set and timeout. changed_ is notified on accepts,
 * reads and resets, which is what the WaitFor methods sleep on.
 */
#include "support/fake_printer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/net.h"
#include "base/netaddr.h"

namespace varnel::testsupport {
namespace {

// Formats errno, so it must be called right after the failing system call, before anything else
// can overwrite errno.
Error sysError(std::string_view what) {
  return Error::New(fmt::format("fake printer: {}: {}", what, std::strerror(errno)));
}

// Closes with a reset rather than a graceful end, as a printer switched off
// mid-job looks to the writer.
void closeWithReset(int fd) {
  // l_onoff 1 with l_linger 0 makes close() discard unsent data and send RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

// The constructor is private, so Start is the only way to build one. The thread is launched only
// after open() succeeds, so a failed start leaves no thread behind. The lambda holds a raw
// pointer, and the returned unique_ptr's destructor joins the thread before the object dies.
Result<std::unique_ptr<FakePrinter>> FakePrinter::Start(FakePrinterOptions options) {
  std::unique_ptr<FakePrinter> p(new FakePrinter(std::move(options)));
  if (Error err = p->open(); !err.ok()) return Fail(err);
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

Error FakePrinter::open() {
  std::string host, port;
  Result<netaddr::HostPort> split = netaddr::SplitHostPort(options_.address);
  if (!split) return split.error();
  host = split->host;
  port = split->port;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Error::New(fmt::format("fake printer: not an IPv4 address: {}", host));
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return sysError("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (options_.receiveBuffer > 0) {
    // Inherited by accepted sockets; must be set before listen.
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof options_.receiveBuffer);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysError("bind");
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  address_ = fmt::format("{}:{}", host, port_);

  // The pipe is non-blocking so wake() never blocks when it is full, and the drain loop in run()
  // stops at empty instead of hanging.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("pipe");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // startedAt_ is the reference point for upAfter. stalled_, crawling_ and status_ copy the
  // options into state that Resume and SetStatus later change.
  startedAt_ = std::chrono::steady_clock::now();
  stalled_ = options_.mode == FakeMode::kStall;
  crawling_ = options_.readInterval.count() > 0;
  status_ = options_.status;

  std::scoped_lock lock(mu_);
  if (options_.mode == FakeMode::kBlackhole) {
    // Backlog 0 holds one pending connection; once it is taken by our own
    // filler, the kernel drops further SYNs and connecting times out.
    if (::listen(listenFd_, 0) != 0) return sysError("listen");
    listening_ = true;
    // The connects are non-blocking so open() does not wait on the second one, which the kernel
    // leaves pending. run() never accepts in this mode, so the first stays queued.
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
    }
    return Error();
  }
  // kRefuse leaves the socket bound but never listening, so the kernel refuses connects. With
  // upAfter set, run() calls listen once the deadline passes.
  if (options_.mode != FakeMode::kRefuse && options_.upAfter.count() == 0) {
    if (!listenNow()) return sysError("listen");
  }
  return Error();
}

// Repeat calls do nothing, so ComeUp and the upAfter timer can both reach it safely.
bool FakePrinter::listenNow() {
  if (listening_) return true;
  if (::listen(listenFd_, 64) != 0) return false;
  listening_ = true;
  return true;
}

// stopping_ is set under the lock, then wake interrupts poll. The thread sees the flag at the top
// of its next pass and returns, so sockets are closed only after join, when the thread no longer
// uses them.
FakePrinter::~FakePrinter() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (Connection& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  for (int fd : fillers_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

// One byte is enough: run() drains the whole pipe whenever it wakes.
void FakePrinter::wake() {
  char b = 1;
  (void)!::write(wakeWrite_, &b, 1);  // a full pipe already means "wake up"
}

// Also ends kRefuse. A kBlackhole printer still never accepts, because run() leaves its listener
// out of the poll set.
void FakePrinter::ComeUp() {
  {
    std::scoped_lock lock(mu_);
    listenNow();
  }
  wake();
}

void FakePrinter::Resume() {
  {
    std::scoped_lock lock(mu_);
    stalled_ = false;
    crawling_ = false;
    // Resetting nextRead to the epoch makes every connection readable on the next pass.
    for (Connection& c : conns_) c.nextRead = {};
  }
  wake();
}

// Each pass rebuilds the poll set under mu_ and takes the earliest of the upAfter deadline, held
// answers, pending resets and crawl reads as the timeout (-1 waits for an event). It polls without
// the lock, then handles events with the lock held again.
void FakePrinter::run() {
  std::vector<pollfd> fds;
  std::vector<size_t> connIndex;  // fds[i] for i >= 2 is conns_[connIndex[i - 2]]
  // Shared by the pipe drain and every connection read.
  char buf[64 * 1024];
  for (;;) {
    fds.clear();
    connIndex.clear();
    int timeoutMs = -1;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      // For example, upAfter 250 ms with 100 ms elapsed gives a 150 ms timeout. Rounding up keeps
      // poll from waking a millisecond early and spinning.
      if (!listening_ && options_.mode != FakeMode::kRefuse && options_.upAfter.count() > 0) {
        auto upAt = startedAt_ + options_.upAfter;
        auto now = std::chrono::steady_clock::now();
        if (now >= upAt) {
          listenNow();
        } else {
          timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(upAt - now).count());
        }
      }
      fds.push_back({wakeRead_, POLLIN, 0});
      bool accepting = listening_ && options_.mode != FakeMode::kBlackhole;
      // poll ignores a negative fd, so index 1 stays in place and connection entries always start
      // at index 2.
      fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
      auto now = std::chrono::steady_clock::now();
      for (Connection& c : conns_) {
        // Held status answers whose time has come are sent here; otherwise their remaining time
        // can shorten the poll timeout.
        if (c.fd < 0 || !c.heldUntil) continue;
        if (now >= *c.heldUntil) {
          (void)!::send(c.fd, c.held.data(), c.held.size(), MSG_NOSIGNAL);  // a client gone needs no answer
          c.held.clear();
          c.heldUntil.reset();
        } else {
          int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*c.heldUntil - now).count());
          timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
      }
      for (Connection& c : conns_) {
        if (c.fd < 0 || !c.resetAt) continue;
        // Once holdBeforeReset has run out the connection is reset, and waiters are woken so
        // WaitForFinished can see it.
        if (now >= *c.resetAt) {
          closeWithReset(c.fd);
          c.fd = -1;
          c.finished = true;
          changed_.notify_all();
        } else {
          int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*c.resetAt - now).count());
          timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
      }
      // While stalled, no connection is polled, so data piles up in socket buffers until the
      // writer blocks. Connections awaiting a reset are never read either, which is what gives
      // holdBeforeReset its effect.
      if (!stalled_) {
        for (size_t i = 0; i < conns_.size(); ++i) {
          if (conns_[i].fd < 0 || conns_[i].resetAt) continue;
          // A crawling connection is left out of the poll set until nextRead, and that time can
          // shorten the timeout.
          if (conns_[i].nextRead > now) {
            int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(conns_[i].nextRead - now).count());
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            continue;
          }
          fds.push_back({conns_[i].fd, POLLIN, 0});
          connIndex.push_back(i);
        }
      }
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // A timeout or EINTR just starts the next pass, which recomputes all deadlines.
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      // The pipe only interrupts poll; the real work is the rebuild on the next pass.
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }

    std::scoped_lock lock(mu_);
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns_.push_back(Connection{.fd = fd});
        size_t number = conns_.size();
        // Connection numbers are 1-based in accept order, so dropConnection 2 affects only the
        // second. With dropConnection 0, every connection drops, but only when dropAfterBytes is
        // set.
        bool drops = options_.dropConnection == 0 ? options_.dropAfterBytes > 0
                                                  : static_cast<int>(number) == options_.dropConnection;
        // With dropAfterBytes 0 the chosen connection is reset right after accept, before any
        // read, but it still counts in conns_.
        if (drops && options_.dropAfterBytes == 0) {
          closeWithReset(fd);
          conns_.back().fd = -1;
          conns_.back().finished = true;
        }
        changed_.notify_all();
      }
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      // Entries are never removed from conns_, so indices taken before this pass's accept still
      // point at the same connections.
      size_t idx = connIndex[k - 2];
      Connection& c = conns_[idx];
      bool drops = options_.dropAfterBytes > 0 &&
                   (options_.dropConnection == 0 || static_cast<int>(idx + 1) == options_.dropConnection);
      size_t want = sizeof buf;
      // Caps the read so count does not pass dropAfterBytes. For example, 1000 with 900 counted
      // gives want 100. Status request bytes are read but not counted, so count can fall short and
      // a later read takes the rest.
      if (drops) want = std::min(want, options_.dropAfterBytes - c.count);
      if (crawling_) {
        want = 1;
        c.nextRead = std::chrono::steady_clock::now() + options_.readInterval;
      }
      ssize_t got = ::read(c.fd, buf, want);
      if (got > 0) take(c, buf, static_cast<size_t>(got));
      // EOF or a real error ends the connection; EINTR and EAGAIN leave it for the next poll.
      if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) {
        record(c, c.head.data(), c.head.size());  // a command cut off by the end is data
        c.head.clear();
        ::close(c.fd);
        c.fd = -1;
        c.finished = true;
      } else if (drops && c.count >= options_.dropAfterBytes) {
        // With a hold, the connection is no longer read (resetAt is set) and is reset on a later
        // pass once the hold ends.
        if (options_.holdBeforeReset.count() > 0) {
          c.resetAt = std::chrono::steady_clock::now() + options_.holdBeforeReset;
        } else {
          closeWithReset(c.fd);
          c.fd = -1;
          c.finished = true;
        }
      }
      changed_.notify_all();
    }
  }
}

// For example, kPaperEnd with n 4 gives 0x12 | 0x0C | 0x60 = 0x7E. For n outside 1 to 4 the result
// is just 0x12, though take() only asks for 1 to 4.
uint8_t FakeStatusAnswer(FakeStatus status, int n) {
  // Every answer has bits 1 and 4 set, bits 0 and 7 clear.
  uint8_t b = 0x12;
  // kPaperNearEnd is not off line, so its answer to n 1 is 0x12.
  bool offline = status == FakeStatus::kPaperEnd || status == FakeStatus::kCoverOpen ||
                 status == FakeStatus::kOffline || status == FakeStatus::kError;
  switch (n) {
    case 1:  // printer: bit 3 off line
      if (offline) b |= 0x08;
      break;
    case 2:  // off-line cause: bit 2 cover open, bit 5 stopped by paper end, bit 6 error
      if (status == FakeStatus::kCoverOpen) b |= 0x04;
      if (status == FakeStatus::kPaperEnd) b |= 0x20;
      if (status == FakeStatus::kError) b |= 0x40;
      break;
    case 3:  // error cause: bit 6 automatically recoverable
      if (status == FakeStatus::kError) b |= 0x40;
      break;
    case 4:  // roll paper: bits 2-3 near end, bits 5-6 end
      if (status == FakeStatus::kPaperNearEnd || status == FakeStatus::kPaperEnd) b |= 0x0C;
      if (status == FakeStatus::kPaperEnd) b |= 0x60;
      break;
    default:
      break;
  }
  return b;
}

// Empty runs are ignored, and count grows even when keepBytes is false. Paper end is checked after
// each run against the total over all connections, so status answers later in the same read
// already report kPaperEnd.
void FakePrinter::record(Connection& c, const char* data, size_t n) {
  if (n == 0) return;
  c.count += n;
  if (options_.keepBytes) c.bytes.append(data, n);
  if (options_.paperEndAfterBytes > 0 && totalBytes() >= options_.paperEndAfterBytes) {
    status_ = FakeStatus::kPaperEnd;
  }
}

// The scanner state in rasterLeft and head outlives a read, so a command split across reads is
// still recognized, for example DLE in one read and EOT 1 in the next.
void FakePrinter::take(Connection& c, const char* data, size_t n) {
  if (!options_.answersStatus) return record(c, data, n);
  constexpr char kDLE = 0x10, kEOT = 0x04, kGS = 0x1D;
  size_t i = 0;
  while (i < n) {
    // Raster bytes are recorded without scanning, so a pixel byte equal to DLE or GS is never
    // taken for a command.
    if (c.rasterLeft > 0) {
      size_t run = std::min(c.rasterLeft, n - i);
      record(c, data + i, run);
      c.rasterLeft -= run;
      i += run;
      continue;
    }
    if (c.head.empty()) {
      // Plain bytes up to the next byte that may start DLE EOT or GS v 0.
      size_t j = i;
      while (j < n && data[j] != kDLE && data[j] != kGS) ++j;
      record(c, data + i, j - i);
      i = j;
      if (i == n) break;
    }
    // The candidate command grows one byte at a time, and it is checked after each byte.
    c.head += data[i++];
    const std::string& h = c.head;
    bool dle = h[0] == kDLE;
    // Not a command after all: the bytes are plain data.
    if ((h.size() >= 2 && h[1] != (dle ? kEOT : 'v')) || (!dle && h.size() >= 3 && h[2] != '0') ||
        (dle && h.size() == 3 && (h[2] < 1 || h[2] > 4))) {
      // For example, DLE EOT 5 fails the range check and GS w fails the second-byte check, so
      // their bytes are recorded as ordinary data.
      record(c, h.data(), h.size());
      c.head.clear();
      continue;
    }
    // A complete DLE EOT n is answered and never recorded, so it is left out of both count and
    // bytes.
    if (dle && h.size() == 3) {
      char answer = static_cast<char>(FakeStatusAnswer(status_, h[2]));
      // The delay applies to the first request after DelayNextAnswer, on whatever connection it
      // arrives. From then until run() flushes held, later answers on that connection queue behind
      // it.
      if (delayNext_.count() > 0) {
        c.heldUntil = std::chrono::steady_clock::now() + delayNext_;
        delayNext_ = std::chrono::milliseconds(0);
      }
      if (c.heldUntil) {
        c.held += answer;
      } else {
        (void)!::send(c.fd, &answer, 1, MSG_NOSIGNAL);  // a client gone needs no answer
      }
      // Counted whether the answer was sent or held; run() notifies changed_ after the read.
      ++statusRequests_;
      c.head.clear();
      continue;
    }
    if (!dle && h.size() == 8) {
      // GS v 0 m xL xH yL yH: the raster that follows is data whatever it holds.
      auto u = [&](size_t k) { return static_cast<size_t>(static_cast<uint8_t>(h[k])); };
      // The byte count is the row width in bytes times the number of rows, each a little-endian
      // pair. For example, xL 72, xH 0, yL 0x40 and yH 1 give 72 × 320 = 23040 bytes.
      c.rasterLeft = (u(4) + 256 * u(5)) * (u(6) + 256 * u(7));
      record(c, h.data(), h.size());
      c.head.clear();
    }
  }
}

// Affects requests parsed from now on; answers already held keep their old byte.
void FakePrinter::SetStatus(FakeStatus status) {
  std::scoped_lock lock(mu_);
  status_ = status;
}

// Waits in delayNext_ until a status request arrives; a second call before then replaces the
// first.
void FakePrinter::DelayNextAnswer(std::chrono::milliseconds delay) {
  std::scoped_lock lock(mu_);
  delayNext_ = delay;
}

size_t FakePrinter::StatusRequests() const {
  std::scoped_lock lock(mu_);
  return statusRequests_;
}

bool FakePrinter::WaitForStatusRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return statusRequests_ >= n; });
}

// Includes finished and dropped connections.
size_t FakePrinter::totalBytes() const {
  size_t total = 0;
  for (const Connection& c : conns_) total += c.count;
  return total;
}

size_t FakePrinter::TotalBytes() const {
  std::scoped_lock lock(mu_);
  return totalBytes();
}

size_t FakePrinter::ConnectionCount() const {
  std::scoped_lock lock(mu_);
  return conns_.size();
}

// Copies under the lock, so the result stays valid while the thread keeps reading. Entries are
// empty when keepBytes is false.
std::vector<std::string> FakePrinter::Connections() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  for (const Connection& c : conns_) out.push_back(c.bytes);
  return out;
}

std::string FakePrinter::AllBytes() const {
  std::scoped_lock lock(mu_);
  std::string out;
  for (const Connection& c : conns_) out += c.bytes;
  return out;
}

// An index not yet accepted gives false, so it can be asked before the connection exists.
bool FakePrinter::Finished(size_t index) const {
  std::scoped_lock lock(mu_);
  return index < conns_.size() && conns_[index].finished;
}

// Counts every accept, including connections dropped at once.
bool FakePrinter::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

bool FakePrinter::WaitForTotalBytes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return totalBytes() >= n; });
}

bool FakePrinter::WaitForFinished(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return index < conns_.size() && conns_[index].finished; });
}

}  // namespace varnel::testsupport
