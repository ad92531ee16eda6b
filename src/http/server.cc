#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "http/conn_stream.h"
#include "http/worker_pool.h"

namespace varnel::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr uint32_t kMaxHeaderBytes = 1024 * 1024;
// Beast keeps the length of a field's name and value in 16 bits, less the
// two bytes around them, and throws for a longer one; such a header or
// trailer field is refused with 431 instead.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;
// A longer request target is refused with 414. Far more than any route
// needs, and short enough that a redirect's Location (the target made
// canonical) fits in a header field.
constexpr size_t kMaxTargetBytes = 32 * 1024;
// A chunk's size line (with its extensions) or a chunked body's trailer
// section longer than this fails the body read, like a header over its
// limit.
constexpr size_t kMaxChunkFramingBytes = kMaxHeaderBytes;
// Reads of a header or a chunked body go through the connection's buffer in
// steps of this size; a body with a length is read straight into its own.
constexpr size_t kReadStep = 16 * 1024;
// A body that the handler never read, of at most this size, is read and
// dropped so the connection can carry the next request; a larger one (or
// one the client holds back for "100 Continue") closes it. Of a chunked
// body every byte counts, its framing too.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// Before closing a connection whose client may still be sending a body, what
// it sends is read and dropped for at most this long: closing with unread
// bytes would reset the connection and could destroy the reply before the
// client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After an accept that failed for want of file descriptors or memory, the
// next one waits this long: at once, it would fail again and spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(500);
// A client address over its connection cap is logged at most this often.
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);

// An accept error that another accept right away would meet again.
bool outOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The text of a request the server refuses itself.
std::string_view refusalText(int status) {
  switch (status) {
    case 414:
      return "414 URI Too Long";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

varnel::Error bodyTooLarge(uint64_t limit) {
  return varnel::Error::New(ErrorKind::kInvalid, fmt::format("request body too large: over {} bytes", limit));
}

// The error of a body read that ended early.
varnel::Error bodyReadError(const beast::error_code& ec, uint64_t limit) {
  if (ec == beast::error::timeout) {
    return varnel::Error::New(ErrorKind::kTimeout, "read request body: no data within the time limit");
  }
  if (ec == asio::error::eof || ec == bhttp::error::partial_message) {
    return varnel::Error::New(ErrorKind::kUnexpectedEOF, "read request body: unexpected EOF");
  }
  if (ec == bhttp::error::body_limit) return bodyTooLarge(limit);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return varnel::Error::New(ErrorKind::kClosed, "read request body: connection closed");
  }
  return varnel::Error::New(ErrorKind::kNetwork, "read request body: " + lowerFirst(ec.message()));
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A request parser that refuses a header or trailer field longer than
// kMaxFieldBytes with an error, where Beast's own would throw.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 public:
  // The last error came from such a field.
  bool FieldTooLarge() const { return fieldTooLarge_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      fieldTooLarge_ = true;
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }

  bool fieldTooLarge_ = false;
};

// Logs an exception that escaped the guards of the connection code. Called
// from a catch block.
void logStepFailure(const ServerOptions& options) noexcept {
  try {
    if (options.logError) options.logError("HTTP I/O step failed: err=" + exceptionText(std::current_exception()));
  } catch (...) {
    // Not even the line could be made; the loop goes on all the same.
  }
}

// Runs `loop` until it is stopped. An exception that escaped the guards of
// the connection code costs at most its connection: it is logged and the
// loop goes on.
void runLoop(asio::io_context& loop, const ServerOptions& options) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      logStepFailure(options);
    }
  }
}

// Runs what is ready in `loop`, as runLoop does; gives the steps run.
size_t pollLoop(asio::io_context& loop, const ServerOptions& options) {
  for (size_t ran = 0;; ++ran) {
    try {
      return ran + loop.poll();
    } catch (...) {
      logStepFailure(options);
    }
  }
}

// The TLS side of an HTTPS listener: TLS 1.2 or later, the certificate
// chain and its key.
Result<std::unique_ptr<ssl::context>> makeTLSContext(const ServerCertificate& cert) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  auto fail = [&](std::string_view what) {
    return Fail(varnel::Error::New(ErrorKind::kInvalid, fmt::format("{}: {}", what, lowerFirst(ec.message()))));
  };
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (ec) return fail("tls options");
  ctx->use_certificate_chain(asio::buffer(cert.certPEM), ec);
  if (ec) return fail("tls certificate");
  ctx->use_private_key(asio::buffer(cert.keyPEM), ssl::context::pem, ec);
  if (ec) return fail("tls key");
  // A connection resting between requests gives its record buffers back.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  class Session;
  class Exchange;

  Impl(std::string h, uint16_t p, std::shared_ptr<const Router> r, ServerOptions o)
      : host(std::move(h)),
        port(p),
        router(std::move(r)),
        options(std::move(o)),
        workers(options.maxWorkers, std::chrono::seconds(30), [this] {
          if (options.logWarn) {
            options.logWarn(fmt::format("HTTP workers busy: all {} in use, requests wait in a queue",
                                        options.maxWorkers));
          }
        }) {
    unsigned loops = options.ioThreads > 0 ? static_cast<unsigned>(options.ioThreads)
                                           : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 1; i < loops; ++i) extraLoops.push_back(std::make_unique<asio::io_context>(1));
  }

  std::string host;
  uint16_t port;
  std::shared_ptr<const Router> router;
  const ServerOptions options;
  std::function<void(uint16_t)> onListening;

  // One event loop per I/O thread, each with its own connections: threads
  // sharing one loop contend for its queue on every event, which under a few
  // hundred connections cost more than half the throughput. `ioc` also runs
  // the acceptor; connections are dealt out to the loops in turn.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> extraLoops;
  unsigned nextLoop = 0;  // touched only by the accept handler
  std::optional<tcp::acceptor> acceptor;
  uint16_t boundPort = 0;
  // Waits out a spell without file descriptors; touched only on `ioc`.
  asio::steady_timer acceptRetry{ioc};
  bool acceptFailing = false;  // logged once per spell
  // Set for an HTTPS listener before it accepts; read-only afterwards.
  std::unique_ptr<ssl::context> tls;
  WorkerPool workers;

  // Read without the lock on the hot paths; written under `mu`.
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool serving = false;
  bool finished = false;
  bool shutDown = false;      // a Shutdown has run to its end
  bool loopsStopped = false;  // no loop runs; nothing may be posted to them
  int liveSessions = 0;
  std::list<std::weak_ptr<Session>> sessions;
  // Open connections per client address (only addresses with one or more).
  std::map<std::string, int, std::less<>> clientConns;
  // When each address over its cap was last logged; touched only on `ioc`.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refusalLogged;
  // Set by Hurry: the latest moment Shutdown waits for handlers.
  std::optional<std::chrono::steady_clock::time_point> hurryBy;

  void accept();
  void acceptLater(const beast::error_code& ec);
  void startSession(asio::io_context& loop, tcp::socket socket);
  // The connection of a client at its cap is closed at once; logged once a
  // minute per address.
  void refuseConnection(tcp::socket& socket, const std::string& client, int open);
  void sessionEnded(const std::string& client);
  // Starts a thread per extra loop into `threads`; the first that cannot
  // start ends it with its error (the caller stops and joins the rest).
  std::error_code startLoops(std::vector<std::thread>& threads);
  // Posts `fn` to a loop unless the loops have stopped for good; a closure
  // left in a stopped loop would keep its connection (and this server) alive.
  template <class Executor, class Fn>
  bool postTo(const Executor& ex, Fn&& fn) {
    std::scoped_lock lock(mu);
    if (loopsStopped) return false;
    asio::post(ex, std::forward<Fn>(fn));
    return true;
  }
};

// One request on a connection: the request, its reply, the handler's task,
// and the server's side of ReadBody and ToWorker. Kept alive by whatever
// will resume the handler next, then by the reply being written.
class Server::Impl::Exchange : public RequestHost, public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(std::shared_ptr<Session> s) : session(std::move(s)) {}

  bool StartBodyRead(std::function<void()> resume) override;
  bool OnWorker() const override { return WorkerPool::OnWorkerThread(); }
  void ResumeOnWorker(std::function<void()> resume) override;

  std::shared_ptr<Session> session;
  Request request;
  ResponseWriter writer;
  Task task;
  // For ServerOptions::onReply: when the request was taken up, and the
  // pattern of the route that serves it (it lives as long as the router).
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string_view route;
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  // `client` is the address counted against its connection cap.
  Session(std::shared_ptr<Impl> server, asio::io_context& loop, tcp::socket socket, std::string client)
      : server_(std::move(server)),
        loop_(loop),
        stream_(server_->tls ? ConnStream(std::move(socket), *server_->tls) : ConnStream(std::move(socket))),
        timer_(loop),
        client_(std::move(client)) {
    beast::error_code ec;
    auto ep = stream_.TCP().socket().remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : endpointText(ep);
  }
  ~Session() { server_->sessionEnded(client_); }

  // Wraps a step of this connection (a completion handler, a posted
  // closure) so that an exception from it fails the connection instead of
  // leaving the I/O thread. The step gets the session and the handler's
  // arguments.
  template <class Fn>
  auto guarded(Fn fn) {
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      try {
        fn(*self, std::forward<decltype(args)>(args)...);
      } catch (...) {
        self->fail(std::current_exception());
      }
    };
  }

  void Start() {
    // The handshake and the first request head share one deadline.
    headDeadline_ = Clock::now() + server_->options.stallTimeout;
    asio::dispatch(stream_.get_executor(), guarded([](Session& s) {
                     if (s.stream_.IsTLS()) return s.handshake();
                     s.readHeader();
                   }));
  }

  // Closes the connection if it is waiting for a request or reading one.
  void CloseIfReading() {
    server_->postTo(stream_.get_executor(), guarded([](Session& s) {
                      if (s.phase_ == Phase::kReading) s.close();
                    }));
  }
  // Closes the connection whatever it does. Only once no loop runs.
  void CloseStopped() { close(); }

  bool onIOThread() { return loop_.get_executor().running_in_this_thread(); }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  Impl& server() { return *server_; }

  // ReadBody's work, on the I/O thread. Returns false when the body is
  // settled at once; otherwise calls `resume` once it is.
  bool startBodyRead(const std::shared_ptr<Exchange>& ex, std::function<void()> resume);
  // The handler has finished. Called from any thread.
  void handlerDone(std::shared_ptr<Exchange> ex);

 private:
  // kReading: waiting for or reading a request, its body, or what follows a
  // closing reply; Shutdown closes such a connection at once.
  enum class Phase { kReading, kHandling, kWriting };

  struct Body {
    enum Framing { kNone, kLength, kChunked } framing = kNone;
    enum State { kUnread, kReading, kRead, kFailed } state = kUnread;
    uint64_t length = 0;  // kLength: as announced
    uint64_t have = 0;    // kLength: bytes in `data`; kChunked: bytes drained
    bool expectContinue = false;
    std::string data;
    // When the body began to be read (or drained), and the bytes that have
    // arrived since: what its time limit is made of.
    std::chrono::steady_clock::time_point started{};
    uint64_t received = 0;
  };

  // A parsing or replying step threw: logs it, gives a handler waiting for
  // its body a read error and closes the connection.
  void fail(const std::exception_ptr& e) noexcept;
  // Answers a request that is not served (a field or target too long, a
  // body that cannot be framed) with `status` and closes.
  void refuse(int status);

  void handshake();
  void readHeader();
  void readHeaderSome();
  void parseHeader();
  void dispatchRequest();
  void complete(const std::shared_ptr<Exchange>& ex);
  void reply(const std::shared_ptr<Exchange>& ex);

  bool beginBodyRead(const std::shared_ptr<Exchange>& ex, std::function<void()> resume);
  void readBodySome();
  void onBodyBytes(beast::error_code ec, size_t n);
  // Feeds what the buffer holds to the parser of a chunked body. Gives the
  // error that ends the body, if any; a trailer field too long also turns
  // the reply into a 431.
  varnel::Error parseChunked();
  void settleBody(varnel::Error err);
  void drainBody();
  void drainChunked();
  void lingerClose();
  void lingerRead();
  void close();

  // The time limits: the read or write in progress must complete (make
  // progress) by the deadline, or the connection is closed. Moving the
  // deadline costs no timer operation unless it moves earlier than the
  // armed timer, which keeps the per-request cost of the limits small.
  void setDeadline(std::chrono::milliseconds limit) { setDeadlineAt(Clock::now() + limit); }
  void setDeadlineAt(std::chrono::steady_clock::time_point deadline);
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  // Starts the clock of a body read or drain.
  void startBodyClock();
  // The deadline of the next read of a body: no progress within the stall
  // time, or fewer bytes than the minimum rate allows for past the grace.
  // Notes which of the two it is.
  std::chrono::steady_clock::time_point bodyDeadline();
  // The error of a body read that ended with `ec`.
  varnel::Error bodyError(beast::error_code ec) const;
  void armTimer();
  void onTimer(beast::error_code ec, uint64_t generation);
  // The error a read ended with; a closed socket after the time limit is a
  // time-out.
  beast::error_code readError(beast::error_code ec) const {
    return timedOut_ ? beast::error_code(beast::error::timeout) : ec;
  }

  bool stopping() const { return server_->shuttingDown.load(std::memory_order_relaxed); }

  using Clock = std::chrono::steady_clock;

  std::shared_ptr<Impl> server_;
  asio::io_context& loop_;  // the loop that runs this connection
  // Plain TCP, or TLS over it: the code below serves both listeners.
  ConnStream stream_;
  asio::steady_timer timer_;
  // Holds bytes read past what has been parsed; persists across requests.
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  const std::string client_;  // the remote address without its port
  std::string remoteAddr_;
  Phase phase_ = Phase::kReading;  // touched only on the I/O thread, like all below
  int requests_ = 0;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  // The status that replaces the handler's reply, after which the
  // connection closes: a trailer field too long.
  int refusal_ = 0;
  Body body_;
  // The handler waiting for its body, and how to resume it.
  std::shared_ptr<Exchange> bodyWaiter_;
  std::function<void()> bodyResume_;
  Clock::time_point deadline_ = Clock::time_point::max();
  // The one deadline of the request head being read; max() while a
  // kept-alive connection rests before the head's first byte.
  Clock::time_point headDeadline_ = Clock::time_point::max();
  bool slowBody_ = false;  // the body's deadline is its minimum rate's
  Clock::time_point armedFor_;  // when the armed timer fires
  uint64_t timerGeneration_ = 0;
  bool timerArmed_ = false;
  bool timedOut_ = false;
  bool closed_ = false;
};

bool Server::Impl::Exchange::StartBodyRead(std::function<void()> resume) {
  if (session->onIOThread()) return session->startBodyRead(shared_from_this(), std::move(resume));
  // Called on a worker: the connection is read on its own thread.
  auto self = shared_from_this();
  bool posted = session->server().postTo(session->executor(), [self, resume]() mutable {
    if (!self->session->startBodyRead(self, resume)) resume();
  });
  if (posted) return true;
  request.SetBodyError(varnel::Error::New(ErrorKind::kClosed, "read request body: server stopped"));
  return false;
}

void Server::Impl::Exchange::ResumeOnWorker(std::function<void()> resume) {
  CancelToken cancel = session->server().options.handlerCancel;
  session->server().workers.Post([self = shared_from_this(), resume = std::move(resume), cancel] {
    CancelScope scope(cancel);
    resume();
  });
}

void Server::Impl::Session::handshake() {
  if (stopping()) return close();
  // Part of the request head's deadline: a client that stalls in the
  // handshake, or sends no TLS at all, is cut off without holding a thread.
  setDeadlineAt(headDeadline_);
  stream_.AsyncHandshake(guarded([](Session& s, beast::error_code ec) {
    if (ec) return s.close();
    s.readHeader();
  }));
}

void Server::Impl::Session::readHeader() {
  if (stopping()) return close();
  phase_ = Phase::kReading;
  body_ = Body();
  refusal_ = 0;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  // The body limit is the handler's read to enforce, not the header's.
  parser_->body_limit(boost::none);
  parser_->eager(false);
  // A new connection's head has had its deadline since the connection
  // came; a kept-alive one's starts with its first byte.
  if (requests_ > 0) headDeadline_ = Clock::time_point::max();
  if (buffer_.size() > 0) return parseHeader();
  readHeaderSome();
}

void Server::Impl::Session::readHeaderSome() {
  // A kept-alive connection may rest; once a head has begun, it has one
  // deadline however its bytes are spread.
  if (headDeadline_ == Clock::time_point::max()) {
    setDeadline(server_->options.idleTimeout);
  } else {
    setDeadlineAt(headDeadline_);
  }
  // Starts small and grows with the buffer: a resting connection should cost
  // little memory.
  size_t step = beast::read_size(buffer_, kReadStep);
  stream_.async_read_some(buffer_.prepare(step), guarded([](Session& s, beast::error_code ec, size_t n) {
    s.buffer_.commit(n);
    if (ec) return s.close();
    s.parseHeader();
  }));
}

void Server::Impl::Session::parseHeader() {
  if (headDeadline_ == Clock::time_point::max()) headDeadline_ = Clock::now() + server_->options.stallTimeout;
  beast::error_code ec;
  size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) return readHeaderSome();
  if (ec && parser_->FieldTooLarge()) return refuse(431);
  if (ec) return close();
  dispatchRequest();
}

void Server::Impl::Session::dispatchRequest() {
  phase_ = Phase::kHandling;
  clearDeadline();
  ++requests_;
  auto& breq = parser_->get();
  if (breq.target().size() > kMaxTargetBytes) return refuse(414);
  // A body whose last coding is not chunked has no end that can be found.
  if (breq.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) return refuse(400);
  auto ex = std::make_shared<Exchange>(shared_from_this());
  Request& req = ex->request;
  req.method = std::string(breq.method_string());
  req.target = std::string(breq.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  for (const auto& f : breq) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remoteAddr_;
  req.tls = stream_.IsTLS();
  req.SetHost(ex.get());
  keepAlive_ = breq.keep_alive();
  version_ = breq.version();

  if (parser_->chunked()) {
    body_.framing = Body::kChunked;
  } else if (auto length = parser_->content_length(); length && *length > 0) {
    body_.framing = Body::kLength;
    body_.length = *length;
  }
  body_.expectContinue = version_ >= 11 && beast::iequals(breq[bhttp::field::expect], "100-continue");

  Router::Match m = server_->router->Resolve(req);
  if (m.kind != Router::Match::kFound) {
    Router::WriteMiss(m, ex->writer);
    return reply(ex);
  }
  ex->route = m.route->pattern;
  try {
    ex->task = m.route->handler(ex->writer, req);
  } catch (...) {
    // Thrown before the handler's coroutine started (or by a plain one).
    ex->task = [](std::exception_ptr e) -> Task { std::rethrow_exception(e); co_return; }(std::current_exception());
  }
  if (!ex->task.OnDone([ex] { ex->session->handlerDone(ex); })) complete(ex);
}

void Server::Impl::Session::refuse(int status) {
  refusal_ = status;
  reply(std::make_shared<Exchange>(shared_from_this()));
}

void Server::Impl::Session::fail(const std::exception_ptr& e) noexcept {
  try {
    if (server_->options.logError) {
      server_->options.logError(fmt::format("HTTP connection failed: remote={} err={}", remoteAddr_, exceptionText(e)));
    }
  } catch (...) {
    // The line is lost; the connection still ends below.
  }
  try {
    close();
    if (bodyWaiter_) settleBody(varnel::Error::New(ErrorKind::kClosed, "read request body: connection failed"));
  } catch (...) {
    // The handler's own exceptions stay in its task; nothing else is left.
  }
}

void Server::Impl::Session::handlerDone(std::shared_ptr<Exchange> ex) {
  if (server_->postTo(stream_.get_executor(), guarded([ex](Session& s) { s.complete(ex); }))) return;
  // No loop runs any more, so nothing can be sent. The exchange is freed on
  // a worker rather than inside the handler that is finishing.
  server_->workers.Post([ex = std::move(ex)] {});
}

void Server::Impl::Session::complete(const std::shared_ptr<Exchange>& ex) {
  if (std::exception_ptr e = ex->task.exception()) {
    if (server_->options.logError) {
      server_->options.logError(fmt::format("HTTP handler failed: method={} path={} err={}", ex->request.method,
                                            ex->request.path, exceptionText(e)));
    }
    if (!ex->writer.wroteHeader()) Error(ex->writer, "Internal Server Error", 500);
  }
  reply(ex);
}

void Server::Impl::Session::reply(const std::shared_ptr<Exchange>& ex) {
  phase_ = Phase::kWriting;
  if (refusal_ != 0) {
    ex->writer = ResponseWriter();
    Error(ex->writer, refusalText(refusal_), refusal_);
  }
  // The body is sent from the writer (or the page it points at), which the
  // exchange keeps alive until the write has finished.
  using Response = bhttp::response<bhttp::span_body<const char>>;
  auto build = [&](Response& res) {
    const ResponseWriter& w = ex->writer;
    res.version(version_);
    res.result(static_cast<unsigned>(w.status()));
    for (const auto& [name, value] : w.header().Fields()) res.insert(name, value);
    if (ex->request.method != "HEAD") res.body() = {w.body().data(), w.body().size()};
    bool noBody = w.status() < 200 || w.status() == 204 || w.status() == 304;
    if (!noBody) res.content_length(w.body().size());
  };
  auto res = std::make_shared<Response>();
  try {
    build(*res);
  } catch (const std::length_error& e) {
    // A header field the handler set is too long to send.
    if (server_->options.logError) {
      server_->options.logError(fmt::format("HTTP reply failed: method={} path={} err={}", ex->request.method,
                                            ex->request.path, e.what()));
    }
    ex->writer = ResponseWriter();
    Error(ex->writer, "Internal Server Error", 500);
    *res = Response();
    build(*res);
  }
  if (server_->options.onReply) {
    server_->options.onReply(ex->route, ex->writer.status(), std::chrono::steady_clock::now() - ex->start);
  }

  // A body left unread must leave the stream before the next request can
  // be parsed: a small or chunked one is drained (a chunked one ends the
  // connection if it turns out large), anything else ends the connection.
  bool unread = body_.framing != Body::kNone && body_.state != Body::kRead;
  bool drain = unread && body_.state == Body::kUnread && !body_.expectContinue &&
               (body_.framing == Body::kChunked || body_.length <= kMaxDrainBytes);
  bool keep = keepAlive_ && !stopping() && refusal_ == 0 && (!unread || drain);
  // After a refusal the client may still be sending what was refused.
  bool linger = unread || refusal_ != 0;
  res->keep_alive(keep);
  setDeadline(server_->options.stallTimeout);
  bhttp::async_write(stream_, *res, guarded([res, ex, keep, drain, linger](Session& s, beast::error_code ec, size_t) {
    if (ec) return s.close();
    if (!keep) return linger ? s.lingerClose() : s.close();
    if (drain) {
      s.startBodyClock();
      return s.drainBody();
    }
    s.readHeader();
  }));
}

bool Server::Impl::Session::startBodyRead(const std::shared_ptr<Exchange>& ex, std::function<void()> resume) {
  try {
    return beginBodyRead(ex, std::move(resume));
  } catch (...) {
    // Nothing is left waiting: the handler gets the error at once.
    std::exception_ptr e = std::current_exception();
    bodyWaiter_.reset();
    bodyResume_ = nullptr;
    body_.state = Body::kFailed;
    ex->request.SetBodyError(varnel::Error::New(ErrorKind::kClosed, "read request body: " + exceptionText(e)));
    fail(e);
    return false;
  }
}

bool Server::Impl::Session::beginBodyRead(const std::shared_ptr<Exchange>& ex, std::function<void()> resume) {
  Request& req = ex->request;
  if (body_.state != Body::kUnread) return false;
  if (body_.framing == Body::kNone) {
    body_.state = Body::kRead;
    req.SetBody(std::string());
    return false;
  }
  const uint64_t limit = server_->options.maxBodyBytes;
  auto failRead = [&](varnel::Error err) {
    body_.state = Body::kFailed;
    req.SetBodyError(std::move(err));
    return false;
  };
  if (stopping()) return failRead(varnel::Error::New(ErrorKind::kClosed, "read request body: server stopping"));
  if (body_.framing == Body::kLength) {
    if (body_.length > limit) return failRead(bodyTooLarge(limit));
    try {
      // One buffer of the announced size, filled by the reads themselves.
      // The length is the announced one, not the size the callback is
      // given: a library may pass the capacity it allocated instead.
      const size_t length = static_cast<size_t>(body_.length);
      body_.data.resize_and_overwrite(length, [length](char*, size_t) { return length; });
    } catch (const std::bad_alloc&) {
      return failRead(varnel::Error::New(ErrorKind::kInvalid, "request body too large for memory"));
    }
    body_.have = std::min<uint64_t>(buffer_.size(), body_.length);
    asio::buffer_copy(asio::buffer(body_.data.data(), body_.have), buffer_.data());
    buffer_.consume(body_.have);
    if (body_.have == body_.length) {
      body_.state = Body::kRead;
      req.SetBody(std::move(body_.data));
      return false;
    }
  } else {
    parser_->body_limit(limit);
    parser_->eager(true);
    if (buffer_.size() > 0) {
      if (varnel::Error err = parseChunked(); !err.ok()) return failRead(std::move(err));
      if (parser_->is_done()) {
        body_.state = Body::kRead;
        req.SetBody(std::move(parser_->get().body()));
        return false;
      }
    }
  }
  body_.state = Body::kReading;
  phase_ = Phase::kReading;
  bodyWaiter_ = ex;
  bodyResume_ = std::move(resume);
  startBodyClock();
  if (!body_.expectContinue) {
    readBodySome();
    return true;
  }
  // The client waits for this before it sends the body.
  setDeadline(server_->options.stallTimeout);
  asio::async_write(stream_, asio::buffer(kContinue), guarded([](Session& s, beast::error_code ec, size_t) {
    if (ec) return s.settleBody(s.bodyError(ec));
    s.readBodySome();
  }));
  return true;
}

void Server::Impl::Session::startBodyClock() {
  body_.started = Clock::now();
  body_.received = 0;
}

std::chrono::steady_clock::time_point Server::Impl::Session::bodyDeadline() {
  const ServerOptions& o = server_->options;
  Clock::time_point stalled = Clock::now() + o.stallTimeout;
  slowBody_ = false;
  if (o.minBodyRate == 0) return stalled;
  // What has arrived buys time at the minimum rate, on top of the grace.
  auto earned = std::chrono::milliseconds(body_.received * 1000 / o.minBodyRate);
  Clock::time_point slow = body_.started + o.bodyGrace + earned;
  if (slow >= stalled) return stalled;
  slowBody_ = true;
  return slow;
}

varnel::Error Server::Impl::Session::bodyError(beast::error_code ec) const {
  if (timedOut_ && slowBody_) {
    return varnel::Error::New(ErrorKind::kTimeout, fmt::format("read request body: slower than {} bytes per second",
                                                               server_->options.minBodyRate));
  }
  return bodyReadError(readError(ec), server_->options.maxBodyBytes);
}

void Server::Impl::Session::readBodySome() {
  // A client that sends nothing for the stall time is cut off, and so is
  // one whose body arrives slower than the minimum rate.
  setDeadlineAt(bodyDeadline());
  auto onRead = guarded([](Session& s, beast::error_code ec, size_t n) { s.onBodyBytes(ec, n); });
  if (body_.framing == Body::kLength) {
    stream_.async_read_some(asio::buffer(body_.data.data() + body_.have, body_.length - body_.have), onRead);
  } else {
    stream_.async_read_some(buffer_.prepare(kReadStep), onRead);
  }
}

void Server::Impl::Session::onBodyBytes(beast::error_code ec, size_t n) {
  body_.received += n;
  if (body_.framing == Body::kLength) {
    body_.have += n;
    if (ec) return settleBody(bodyError(ec));
    if (body_.have < body_.length) return readBodySome();
    return settleBody(varnel::Error());
  }
  buffer_.commit(n);
  if (ec) return settleBody(bodyError(ec));
  if (varnel::Error err = parseChunked(); !err.ok()) return settleBody(std::move(err));
  if (!parser_->is_done()) return readBodySome();
  settleBody(varnel::Error());
}

varnel::Error Server::Impl::Session::parseChunked() {
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec && ec != bhttp::error::need_more) {
    if (!parser_->FieldTooLarge()) return bodyReadError(ec, server_->options.maxBodyBytes);
    refusal_ = 431;
    return varnel::Error::New(ErrorKind::kInvalid, "read request body: trailer field too large");
  }
  // The parser takes chunk data as it comes, so what it leaves is a chunk's
  // size line or the trailer, not yet whole. The body limit counts only
  // chunk data; this bound keeps the rest from growing without end.
  if (!parser_->is_done() && buffer_.size() > kMaxChunkFramingBytes) {
    return varnel::Error::New(ErrorKind::kInvalid, fmt::format("read request body: chunk header or trailer over {} bytes",
                                                               kMaxChunkFramingBytes));
  }
  return varnel::Error();
}

void Server::Impl::Session::settleBody(varnel::Error err) {
  if (!bodyWaiter_) return;
  Request& req = bodyWaiter_->request;
  if (err.ok()) {
    body_.state = Body::kRead;
    req.SetBody(body_.framing == Body::kLength ? std::move(body_.data) : std::move(parser_->get().body()));
  } else {
    body_.state = Body::kFailed;
    body_.data = std::string();
    req.SetBodyError(std::move(err));
  }
  phase_ = Phase::kHandling;
  clearDeadline();
  std::shared_ptr<Exchange> ex = std::move(bodyWaiter_);
  std::function<void()> resume = std::move(bodyResume_);
  resume();
}

void Server::Impl::Session::drainBody() {
  phase_ = Phase::kReading;
  if (body_.framing == Body::kChunked) {
    parser_->body_limit(kMaxDrainBytes);
    parser_->eager(true);
    return drainChunked();
  }
  uint64_t left = body_.length - body_.have;
  uint64_t buffered = std::min<uint64_t>(buffer_.size(), left);
  buffer_.consume(buffered);
  body_.have += buffered;
  if (body_.have == body_.length) {
    body_.state = Body::kRead;
    return readHeader();
  }
  if (stopping()) return close();
  setDeadlineAt(bodyDeadline());
  size_t step = static_cast<size_t>(std::min<uint64_t>(kReadStep, body_.length - body_.have));
  stream_.async_read_some(buffer_.prepare(step), guarded([](Session& s, beast::error_code ec, size_t n) {
    s.buffer_.commit(n);
    s.body_.received += n;
    if (ec) return s.close();
    s.drainBody();
  }));
}

void Server::Impl::Session::drainChunked() {
  if (buffer_.size() > 0) {
    size_t before = buffer_.size();
    varnel::Error err = parseChunked();
    body_.have += before - buffer_.size();
    parser_->get().body().clear();
    if (!err.ok()) return lingerClose();
    if (parser_->is_done()) {
      body_.state = Body::kRead;
      return readHeader();
    }
  }
  if (stopping()) return close();
  // Its size is known only at its end: past the bound, the connection ends.
  if (body_.have + buffer_.size() > kMaxDrainBytes) return lingerClose();
  setDeadlineAt(bodyDeadline());
  stream_.async_read_some(buffer_.prepare(kReadStep), guarded([](Session& s, beast::error_code ec, size_t n) {
    s.buffer_.commit(n);
    s.body_.received += n;
    if (ec) return s.close();
    s.drainChunked();
  }));
}

void Server::Impl::Session::lingerClose() {
  phase_ = Phase::kReading;
  if (stopping()) return close();
  beast::error_code ec;
  stream_.TCP().socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer_.clear();
  // One deadline for the whole linger, however much the client sends.
  setDeadline(std::min<std::chrono::milliseconds>(kLingerTime, server_->options.stallTimeout));
  lingerRead();
}

void Server::Impl::Session::lingerRead() {
  stream_.async_read_some(buffer_.prepare(kReadStep), guarded([](Session& s, beast::error_code ec, size_t) {
    if (ec) return s.close();
    s.lingerRead();
  }));
}

void Server::Impl::Session::close() {
  closed_ = true;
  beast::error_code ec;
  stream_.TCP().socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.TCP().close();
  timer_.cancel();
}

void Server::Impl::Session::setDeadlineAt(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  if (!timerArmed_ || deadline_ < armedFor_) armTimer();
}

void Server::Impl::Session::armTimer() {
  if (closed_) return;
  timerArmed_ = true;
  armedFor_ = deadline_;
  timer_.expires_at(deadline_);
  timer_.async_wait(guarded([generation = ++timerGeneration_](Session& s, beast::error_code ec) {
    s.onTimer(ec, generation);
  }));
}

void Server::Impl::Session::onTimer(beast::error_code ec, uint64_t generation) {
  // A wait replaced by an earlier one leaves that one armed.
  if (generation != timerGeneration_) return;
  timerArmed_ = false;
  if (ec || closed_ || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return armTimer();
  // Closing ends the read or write in progress; readError tells it why.
  timedOut_ = true;
  close();
}

void Server::Impl::accept() {
  unsigned loop = nextLoop++ % (extraLoops.size() + 1);
  asio::io_context& target = loop == 0 ? ioc : *extraLoops[loop - 1];
  acceptor->async_accept(target, [self = shared_from_this(), &target](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (outOfResources(ec)) return self->acceptLater(ec);
    if (!ec) {
      self->acceptFailing = false;
      try {
        self->startSession(target, std::move(socket));
      } catch (...) {
        // This connection is lost (its socket closes with it); the
        // listener goes on.
        logStepFailure(self->options);
      }
    }
    if (self->shuttingDown) return;
    self->accept();
  });
}

void Server::Impl::acceptLater(const beast::error_code& ec) {
  if (shuttingDown) return;
  if (!acceptFailing && options.logError) {
    options.logError(fmt::format("HTTP accept failed: listener={}:{} err={} (retrying every {}ms)", host, boundPort,
                                 lowerFirst(ec.message()), kAcceptRetry.count()));
  }
  acceptFailing = true;
  acceptRetry.expires_after(kAcceptRetry);
  acceptRetry.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->shuttingDown) return;
    self->accept();
  });
}

void Server::Impl::startSession(asio::io_context& loop, tcp::socket socket) {
  beast::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  std::string client = ec ? std::string() : remote.address().to_string();
  std::shared_ptr<Session> session;
  int open = 0;
  {
    // Checked and counted under one lock, so Shutdown either sees this
    // session or it is never started.
    std::scoped_lock lock(mu);
    if (shuttingDown) return;
    auto it = clientConns.find(client);
    open = it == clientConns.end() ? 0 : it->second;
    if (options.maxClientConns <= 0 || open < options.maxClientConns) {
      session = std::make_shared<Session>(shared_from_this(), loop, std::move(socket), client);
      ++liveSessions;
      ++clientConns[client];
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      sessions.push_back(session);
    }
  }
  if (!session) return refuseConnection(socket, client, open);
  session->Start();
}

void Server::Impl::refuseConnection(tcp::socket& socket, const std::string& client, int open) {
  beast::error_code ec;
  socket.close(ec);
  const auto now = std::chrono::steady_clock::now();
  auto it = refusalLogged.find(client);
  if (it != refusalLogged.end() && now - it->second < kRefusalLogEvery) return;
  // The addresses logged more than a minute ago may be logged again: no
  // need to remember them.
  std::erase_if(refusalLogged, [&](const auto& e) { return now - e.second >= kRefusalLogEvery; });
  refusalLogged[client] = now;
  if (options.logWarn) {
    options.logWarn(fmt::format("HTTP connection refused: remote={} open={} limit={}", client, open,
                                options.maxClientConns));
  }
}

void Server::Impl::sessionEnded(const std::string& client) {
  std::scoped_lock lock(mu);
  --liveSessions;
  if (auto it = clientConns.find(client); it != clientConns.end() && --it->second <= 0) clientConns.erase(it);
  cv.notify_all();
}

std::error_code Server::Impl::startLoops(std::vector<std::thread>& threads) {
  for (auto& loop : extraLoops) {
    try {
      threads.emplace_back([loop = loop.get(), this] {
        auto loopGuard = asio::make_work_guard(*loop);
        runLoop(*loop, options);
      });
    } catch (const std::system_error& e) {
      return e.code();
    }
  }
  return {};
}

Server::Server(std::string host, uint16_t port, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(router), std::move(options))) {}

Server::~Server() { Shutdown(); }

void Server::OnListening(std::function<void(uint16_t)> callback) { impl_->onListening = std::move(callback); }

std::string Server::Addr() const { return fmt::format("{}:{}", impl_->host, impl_->port); }

int Server::LiveConnections() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->liveSessions;
}

varnel::Error Server::ListenAndServe() {
  auto& s = *impl_;
  {
    std::scoped_lock lock(s.mu);
    if (s.shuttingDown) return varnel::Error();
    s.serving = true;
  }
  auto finish = [&](varnel::Error err) {
    std::scoped_lock lock(s.mu);
    s.serving = false;
    s.finished = true;
    s.cv.notify_all();
    return err;
  };
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return finish(varnel::Error::New(ErrorKind::kNetwork,
                                     fmt::format("listen tcp {}: {}: {}", Addr(), op, lowerFirst(ec.message()))));
  };
  if (s.options.tls) {
    auto ctx = makeTLSContext(*s.options.tls);
    if (!ctx) return finish(varnel::Error::Wrap(fmt::format("listen tls {}", Addr()), ctx.error()));
    s.tls = std::move(*ctx);
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(s.host, ec);
  if (ec) return fail("lookup", ec);
  tcp::endpoint ep(address, s.port);
  s.acceptor.emplace(s.ioc);
  if (s.acceptor->open(ep.protocol(), ec); ec) return fail("socket", ec);
  if (s.acceptor->set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("setsockopt", ec);
  if (s.acceptor->bind(ep, ec); ec) return fail("bind", ec);
  if (s.acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
  uint16_t bound = s.acceptor->local_endpoint(ec).port();
  s.boundPort = bound;
  // The I/O threads start before the listener is announced: without all
  // of them, the connections dealt to a loop without a thread would never
  // be served, so the start fails instead.
  std::vector<std::thread> extra;
  std::error_code threadErr = s.startLoops(extra);
  // A Shutdown that came while binding: end here too. The check reads the
  // atomic flag rather than holding `mu`, which finish takes.
  if (threadErr || s.shuttingDown.load()) {
    for (auto& loop : s.extraLoops) loop->stop();
    for (auto& t : extra) t.join();
    s.acceptor->close(ec);
    if (!threadErr) return finish(varnel::Error());
    return finish(varnel::Error::New(ErrorKind::kOther, fmt::format("listen tcp {}: start I/O thread: {}", Addr(),
                                                                    lowerFirst(threadErr.message()))));
  }
  if (s.onListening) s.onListening(bound);

  auto guard = asio::make_work_guard(s.ioc);
  s.accept();
  runLoop(s.ioc, s.options);
  for (auto& t : extra) t.join();

  // Shutdown has stopped the loops. From here on nothing is posted to them;
  // every connection left is closed, and what that completes (aborted
  // reads and writes, handlers resumed with a read error) runs here until
  // nothing is left, so no closure keeps a connection alive.
  std::vector<std::shared_ptr<Impl::Session>> left;
  {
    std::scoped_lock lock(s.mu);
    s.loopsStopped = true;
    for (auto& w : s.sessions) {
      if (auto p = w.lock()) left.push_back(std::move(p));
    }
  }
  s.acceptor->close(ec);
  s.acceptRetry.cancel();
  for (auto& session : left) session->CloseStopped();
  left.clear();
  for (size_t ran = 1; ran > 0;) {
    s.ioc.restart();
    ran = pollLoop(s.ioc, s.options);
    for (auto& loop : s.extraLoops) {
      loop->restart();
      ran += pollLoop(*loop, s.options);
    }
  }
  return finish(varnel::Error());
}

void Server::Shutdown() {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Impl::Session>> live;
  {
    std::scoped_lock lock(s.mu);
    if (s.shutDown) return;
    s.shuttingDown = true;
    for (auto& w : s.sessions) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  // A plain pointer: the closure lives in this server's own I/O loop, so
  // owning the server from it would keep both alive for ever.
  s.postTo(s.ioc.get_executor(), [impl = impl_.get()] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    impl->acceptRetry.cancel();
  });
  for (auto& session : live) session->CloseIfReading();
  live.clear();
  std::unique_lock lock(s.mu);
  const auto until = std::chrono::steady_clock::now() + s.options.shutdownWait;
  for (;;) {
    // Hurry may move the end earlier while this waits.
    auto end = s.hurryBy ? std::min(until, *s.hurryBy) : until;
    if (s.liveSessions == 0 || std::chrono::steady_clock::now() >= end) break;
    s.cv.wait_until(lock, end);
  }
  bool wasServing = s.serving;
  lock.unlock();
  s.ioc.stop();
  for (auto& loop : s.extraLoops) loop->stop();
  lock.lock();
  if (wasServing) s.cv.wait(lock, [&] { return s.finished; });
  s.shutDown = true;
}

void Server::Hurry(std::chrono::milliseconds bound) {
  auto& s = *impl_;
  std::scoped_lock lock(s.mu);
  auto by = std::chrono::steady_clock::now() + bound;
  if (!s.hurryBy || by < *s.hurryBy) s.hurryBy = by;
  s.cv.notify_all();
}

}  // namespace varnel::http
