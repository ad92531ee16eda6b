/*
 * Implements the blocking test client. Each HttpConnection owns an Impl holding its own io_context
 * and TCP stream, plus a TLS stream layered over that same TCP stream after DialTLS. Dial,
 * DialFrom and DialTLS build the Impl, connect, then apply the default 30-second timeout through
 * SetTimeout. Do, DoRaw and Send write through onStream, and readReply parses one response. HttpDo
 * and HttpsDo wrap a single request on a fresh connection.
 */
#include "support/http_client.h"

#include <optional>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace varnel::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpConnection::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Set for a TLS connection; it reads and writes through `stream`.
  std::unique_ptr<ssl::context> tlsContext;
  // Declared after stream and tlsContext, so it is destroyed before the objects it refers to.
  std::unique_ptr<ssl::stream<beast::tcp_stream&>> tls;
  // Kept across reads, so bytes received past one reply stay here for the next ReadReply.
  beast::flat_buffer buffer;
  std::string host;
  uint16_t port = 0;
  // Each write and read uses this; SetTimeout also copies it into the socket's options.
  std::chrono::milliseconds timeout{30000};

  // Runs `op` on the TLS stream when there is one, else on the TCP stream.
  template <class Op>
  auto onStream(Op op) {
    return tls ? op(*tls) : op(stream);
  }

  Result<HttpReply> readReply(bool head) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the body limit to 2^30 bytes (1073741824), well above Beast's default, so large test
    // bodies are read rather than rejected.
    parser.body_limit(1ull << 30);
    // A HEAD reply announces a Content-Length but sends no body; without skip the parser would
    // wait for those bytes until the timeout.
    parser.skip(head);
    beast::error_code ec;
    stream.expires_after(timeout);
    onStream([&](auto& s) { bhttp::read(s, buffer, parser, ec); });
    if (ec) return Fail(Error::New(ErrorKind::kNetwork, "read reply: " + ec.message()));
    HttpReply reply;
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    // Fields are added in the order received, one entry per field line.
    for (const auto& f : res) reply.header.Add(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    return reply;
  }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr<Impl> needs the full type to be moved
// or destroyed.
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;
HttpConnection::~HttpConnection() = default;

Result<HttpConnection> HttpConnection::Dial(uint16_t port, const std::string& host) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  impl->port = port;
  beast::error_code ec;
  // Connect to `host` when it is an address; a name goes only into Host.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) addr = asio::ip::make_address("127.0.0.1", ec);
  impl->stream.expires_after(std::chrono::seconds(5));
  impl->stream.connect(tcp::endpoint(addr, port), ec);
  if (ec) return Fail(Error::New(ErrorKind::kNetwork, "connect: " + ec.message()));
  HttpConnection conn(std::move(impl));
  // The socket exists only now, so the default timeout can reach its options.
  conn.SetTimeout(conn.impl_->timeout);
  return conn;
}

Result<HttpConnection> HttpConnection::DialFrom(uint16_t port, const std::string& from) {
  auto impl = std::make_unique<Impl>();
  impl->host = "127.0.0.1";
  impl->port = port;
  beast::error_code ec;
  auto local = asio::ip::make_address(from, ec);
  // Bad address text is kInvalid, not a network failure; the socket is opened as IPv4, so an IPv6
  // `from` fails at bind.
  if (ec) return Fail(Error::New(ErrorKind::kInvalid, "from address: " + ec.message()));
  tcp::socket& socket = impl->stream.socket();
  if (socket.open(tcp::v4(), ec); ec) return Fail(Error::New(ErrorKind::kNetwork, "socket: " + ec.message()));
  // Port 0 lets the system choose the local port; LocalPort reports it.
  if (socket.bind(tcp::endpoint(local, 0), ec); ec) return Fail(Error::New(ErrorKind::kNetwork, "bind: " + ec.message()));
  impl->stream.expires_after(std::chrono::seconds(5));
  impl->stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return Fail(Error::New(ErrorKind::kNetwork, "connect: " + ec.message()));
  HttpConnection conn(std::move(impl));
  conn.SetTimeout(conn.impl_->timeout);
  return conn;
}

Result<HttpConnection> HttpConnection::DialTLS(uint16_t port, const std::string& trustPEM, const std::string& host) {
  auto conn = Dial(port, host);
  if (!conn) return conn;
  Impl& impl = *conn->impl_;
  beast::error_code ec;
  impl.tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
  // trustPEM may hold several certificates; if it cannot be parsed, the connection already made is
  // closed when conn is destroyed.
  impl.tlsContext->add_certificate_authority(asio::buffer(trustPEM), ec);
  if (ec) return Fail(Error::New(ErrorKind::kInvalid, "trust certificates: " + ec.message()));
  // Without verify_peer, the handshake would accept any certificate.
  impl.tlsContext->set_verify_mode(ssl::verify_peer);
  impl.tls = std::make_unique<ssl::stream<beast::tcp_stream&>>(impl.stream, *impl.tlsContext);
  SSL* handle = impl.tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // An address is checked against the certificate's IP names, a name
  // against its DNS names.
  asio::ip::make_address(host, ec);
  if (!ec) {
    // An address is sent without SNI, and only its IP names are checked.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  impl.tls->handshake(ssl::stream_base::client, ec);
  if (ec) return Fail(Error::New(ErrorKind::kNetwork, "handshake: " + ec.message()));
  return conn;
}

Result<HttpReply> HttpConnection::Do(const std::string& method, const std::string& target, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool hostGiven = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "host")) hostGiven = true;
    req.insert(k, v);
  }
  if (!hostGiven) req.set(bhttp::field::host, fmt::format("{}:{}", impl_->host, impl_->port));
  // POST or PUT with an empty body still gets "Content-Length: 0"; a bodiless GET gets no length
  // header.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  beast::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  impl_->onStream([&](auto& s) { bhttp::write(s, req, ec); });
  if (ec) return Fail(Error::New(ErrorKind::kNetwork, "write request: " + ec.message()));
  // HTTP/1.1 keeps the connection open, so another Do may follow on it.
  return impl_->readReply(method == "HEAD");
}

Result<HttpReply> HttpConnection::DoRaw(const std::string& raw, bool headRequest) {
  if (Error err = Send(raw); !err.ok()) return Fail(err);
  // The reply parser cannot see the method inside raw bytes, so the caller says whether it was
  // HEAD.
  return impl_->readReply(headRequest);
}

Error HttpConnection::Send(const std::string& raw) {
  beast::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  impl_->onStream([&](auto& s) { asio::write(s, asio::buffer(raw), ec); });
  if (ec) return Error::New(ErrorKind::kNetwork, "write request: " + ec.message());
  return Error();
}

// Can be called again to read further replies, such as pipelined ones, from the kept buffer.
Result<HttpReply> HttpConnection::ReadReply(bool headRequest) { return impl_->readReply(headRequest); }

void HttpConnection::CloseWrite() {
  beast::error_code ec;
  // Shuts down only the TCP sending side, even on TLS, so no TLS close_notify is sent; errors are
  // ignored.
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

uint16_t HttpConnection::LocalPort() const {
  beast::error_code ec;
  // On error the default endpoint is returned, so the port is 0.
  return impl_->stream.socket().local_endpoint(ec).port();
}

void HttpConnection::SetTimeout(std::chrono::milliseconds timeout) {
  impl_->timeout = timeout;
  // The stream's expiry applies to asynchronous operations only; blocking
  // reads and writes need the socket's own time-outs.
  timeval tv{};
  // For example, 2500 ms gives tv_sec 2 and tv_usec 500000; zero gives no time-out, so reads block
  // forever.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // On TLS the same socket lies underneath, so these options bind TLS reads too.
  int fd = impl_->stream.socket().native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Replaces the connection's timeout with `wait` for good. A byte that arrives is consumed and
// lost, and the result is false; so is a time-out.
bool HttpConnection::PeerClosed(std::chrono::milliseconds wait) {
  char c;
  beast::error_code ec;
  SetTimeout(wait);
  impl_->onStream([&](auto& s) { s.read_some(asio::buffer(&c, 1), ec); });
  // stream_truncated is a TLS peer that closed the socket without close_notify.
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
}

Result<HttpReply> HttpDo(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& host,
                         std::chrono::milliseconds timeout) {
  auto conn = HttpConnection::Dial(port, host);
  if (!conn) return Fail(conn.error());
  // Applied after connecting, so it bounds only the write and the read.
  conn->SetTimeout(timeout);
  return conn->Do(method, target, body, headers);
}

Result<HttpReply> HttpsDo(uint16_t port, const std::string& trustPEM, const std::string& method,
                          const std::string& target, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& host,
                          std::chrono::milliseconds timeout) {
  auto conn = HttpConnection::DialTLS(port, trustPEM, host);
  if (!conn) return Fail(conn.error());
  conn->SetTimeout(timeout);
  return conn->Do(method, target, body, headers);
}

}  // namespace varnel::testing
