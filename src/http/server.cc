#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/worker_pool.h"

namespace varnel::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint32_t kMaxHeaderBytes = 1024 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  class Session;

  Impl(std::string h, uint16_t p, std::shared_ptr<const Router> r)
      : host(std::move(h)), port(p), router(std::move(r)) {
    unsigned loops = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 1; i < loops; ++i) extraLoops.push_back(std::make_unique<asio::io_context>(1));
  }

  std::string host;
  uint16_t port;
  std::shared_ptr<const Router> router;
  std::function<void(uint16_t)> onListening;

  // One event loop per I/O thread, each with its own connections: threads
  // sharing one loop contend for its queue on every event, which under a few
  // hundred connections cost more than half the throughput. `ioc` also runs
  // the acceptor; connections are dealt out to the loops in turn.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> extraLoops;
  unsigned nextLoop = 0;  // touched only by the accept handler
  std::optional<tcp::acceptor> acceptor;
  WorkerPool workers;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool shuttingDown = false;
  bool serving = false;
  bool finished = false;
  int liveSessions = 0;
  std::list<std::weak_ptr<Session>> sessions;

  void accept();
  void sessionEnded();
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : endpointText(ep);
  }
  ~Session() { server_->sessionEnded(); }

  void Start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); }); }

  // Closes the connection if it is waiting for a request. Runs on its strand.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) {
        beast::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  void readHeader() {
    if (stopping()) return close();
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec == bhttp::error::body_limit) return replyError(413, "Request Entity Too Large");
    if (ec) return close();
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, size_t) {
        if (ec2) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->replyError(413, "Request Entity Too Large");
      if (ec) return self->close();
      self->dispatchRequest();
    });
  }

  void dispatchRequest() {
    auto& breq = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(breq.method_string());
    req->target = std::string(breq.target());
    size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->rawQuery = req->target.substr(q + 1);
    for (const auto& f : breq) req->header.Add(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(breq.body());
    req->remoteAddr = remoteAddr_;
    keepAlive_ = breq.keep_alive();
    version_ = breq.version();

    auto w = std::make_shared<ResponseWriter>();
    Router::Match m = server_->router->Resolve(*req);
    if (m.kind != Router::Match::kFound) {
      Router::WriteMiss(m, *w);
      return reply(req, w);
    }
    if (m.route->runOn == RunOn::kInline) {
      m.route->handler(*w, *req);
      return reply(req, w);
    }
    const Router::Route* route = m.route;
    server_->workers.Post([self = shared_from_this(), route, req, w] {
      route->handler(*w, *req);
      asio::dispatch(self->stream_.get_executor(), [self, req, w] { self->reply(req, w); });
    });
  }

  void reply(const std::shared_ptr<Request>& req, const std::shared_ptr<ResponseWriter>& w) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(w->status()));
    for (const auto& [name, value] : w->header().Fields()) res->insert(name, value);
    size_t length = w->body().size();
    bool head = req->method == "HEAD";
    if (!head) res->body() = w->body();
    bool noBody = w->status() < 200 || w->status() == 204 || w->status() == 304;
    if (!noBody) res->content_length(length);
    bool keep = keepAlive_ && !stopping();
    res->keep_alive(keep);
    write(res, keep);
  }

  void replyError(int status, std::string_view text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(text) + "\n";
    res->prepare_payload();
    res->keep_alive(false);
    write(res, false);
  }

  void write(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res, bool keep) {
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec || !keep) return self->close();
      self->readHeader();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  bool stopping() {
    std::scoped_lock lock(server_->mu);
    return server_->shuttingDown;
  }

  std::shared_ptr<Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remoteAddr_;
  bool idle_ = false;  // waiting for a request; touched only on the strand
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

void Server::Impl::accept() {
  unsigned loop = nextLoop++ % (extraLoops.size() + 1);
  asio::io_context& target = loop == 0 ? ioc : *extraLoops[loop - 1];
  acceptor->async_accept(target, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    std::shared_ptr<Session> session;
    {
      // Checked and counted under one lock, so Shutdown either sees this
      // session or it is never started.
      std::scoped_lock lock(self->mu);
      if (self->shuttingDown) return;
      if (!ec) {
        session = std::make_shared<Session>(self, std::move(socket));
        ++self->liveSessions;
        std::erase_if(self->sessions, [](const auto& w) { return w.expired(); });
        self->sessions.push_back(session);
      }
    }
    if (session) session->Start();
    self->accept();
  });
}

void Server::Impl::sessionEnded() {
  std::scoped_lock lock(mu);
  --liveSessions;
  cv.notify_all();
}

Server::Server(std::string host, uint16_t port, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(router))) {}

Server::~Server() { Shutdown(); }

void Server::OnListening(std::function<void(uint16_t)> callback) { impl_->onListening = std::move(callback); }

std::string Server::Addr() const { return fmt::format("{}:{}", impl_->host, impl_->port); }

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
  {
    std::scoped_lock lock(s.mu);
    if (s.shuttingDown) {
      s.acceptor->close(ec);
      return finish(varnel::Error());
    }
  }
  if (s.onListening) s.onListening(bound);

  auto guard = asio::make_work_guard(s.ioc);
  s.accept();
  std::vector<std::thread> extra;
  for (auto& loop : s.extraLoops) {
    extra.emplace_back([loop = loop.get()] {
      auto loopGuard = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  s.ioc.run();
  for (auto& t : extra) t.join();
  // Refuse connections still waiting in the backlog rather than leave them
  // hanging, then run what is still queued (the aborted accept among it),
  // so no handler keeps this server alive.
  s.acceptor->close(ec);
  s.ioc.restart();
  s.ioc.poll();
  for (auto& loop : s.extraLoops) {
    loop->restart();
    loop->poll();
  }
  return finish(varnel::Error());
}

void Server::Shutdown() {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Impl::Session>> live;
  {
    std::scoped_lock lock(s.mu);
    s.shuttingDown = true;
    for (auto& w : s.sessions) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  // A plain pointer: the closure lives in this server's own I/O loop, so
  // owning the server from it would keep both alive for ever.
  asio::post(s.ioc, [impl = impl_.get()] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
  for (auto& session : live) session->CloseIfIdle();
  live.clear();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.liveSessions == 0; });
  bool wasServing = s.serving;
  lock.unlock();
  s.ioc.stop();
  for (auto& loop : s.extraLoops) loop->stop();
  if (wasServing) {
    lock.lock();
    s.cv.wait(lock, [&] { return s.finished; });
  }
}

}  // namespace varnel::http
