#include "support/fake_relay.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tgsend/send.h"

namespace varnel::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Large enough for any image the tests send.
constexpr uint64_t kBodyLimit = 64 * 1024 * 1024;
// Bounds every socket step, so a stuck client cannot keep the relay busy.
constexpr auto kIOTimeout = std::chrono::seconds(30);
// A stalled reply outlasts any client limit; stopping the relay ends it.
constexpr auto kStallLimit = std::chrono::hours(1);

// Compares ASCII case-insensitively, since HTTP header names ignore case. The length check comes
// first, so std::equal never reads past b.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the input with no copy; an all-whitespace input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes only the earliest queued OpenSSL error, then clears the queue so stale errors never show
// up in a later message.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, code != 0 ? buf : "unknown OpenSSL error");
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`,
// keys lower-cased, quotes and backslash escapes removed.
std::map<std::string, std::string> headerParams(std::string_view value) {
  // Parsing starts after the first ';', so the leading value such as "form-data" is skipped. For
  // example, `multipart/form-data; boundary=xyz` gives {"boundary": "xyz"}. A parameter without
  // '=' ends parsing, and a repeated key keeps its last value.
  std::map<std::string, std::string> params;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && value[i] == ' ') ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(trim(value.substr(i, eq - i)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string val;
    i = eq + 1;
    // In a quoted value a backslash takes the next character literally, so "a\"b" gives a"b. The
    // value ends at the closing quote or at the end of input, and parsing then jumps to the next
    // ';'.
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i]);
      }
      i = value.find(';', i);
    } else {
      // An unquoted value runs to the next ';' and is trimmed; with no ';', substr takes the rest.
      size_t end = value.find(';', i);
      val = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    params[key] = val;
  }
  return params;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificate serves as its own subject and issuer, as it is self-signed. The "hash" key
// identifier is computed from the certificate's public key, so this must run after
// X509_set_pubkey.
Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Error::New(opensslError("make certificate extension"));
  int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return Error::New(opensslError("add certificate extension"));
  return Error();
}

// A self-signed certificate for 127.0.0.1 and localhost, valid from an hour
// ago for a day, with its key.
Result<std::pair<CertPtr, KeyPtr>> makeCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return Fail(Error::New(opensslError("generate key")));
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) return Fail(Error::New(opensslError("new certificate")));
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(Error::New(opensslError("random serial")));
  // Clearing the top bit keeps the 8 random bytes from forming a negative DER integer.
  serial[0] &= 0x7f;  // serial numbers are positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  // Issuer equal to subject makes the certificate self-signed. With CA:TRUE the same certificate
  // can be both the server certificate and the trust anchor in the CA file.
  X509_set_issuer_name(cert.get(), name);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
    if (Error err = addExtension(cert.get(), nid, value); !err.ok()) return Fail(err);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(Error::New(opensslError("sign")));
  return std::pair{std::move(cert), std::move(key)};
}

Result<std::string> certificatePEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(Error::New(opensslError("write PEM")));
  char* data = nullptr;
  // The memory belongs to the BIO, so the string copies it before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// 64 random bits in the name keep parallel tests from sharing a file. Nothing is created here.
std::filesystem::path tempPEMPath() {
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         fmt::format("varnel-relay-{:08x}{:08x}.pem", rd(), rd());
}

}  // namespace

// Returns the first header whose name matches case-insensitively; later duplicates are never
// returned.
std::optional<std::string> RelayRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Part names match exactly and case-sensitively, and the first match wins.
std::optional<std::string> RelayRequest::Field(std::string_view name) const {
  for (const RelayPart& p : parts) {
    if (p.name == name) return p.content;
  }
  return std::nullopt;
}

// For example, boundary "b" and body `--b\r\nContent-Disposition: form-data;
// name="a"\r\n\r\nx\r\n--b--` give one part named a with content "x". The closing "--" is checked
// right after each delimiter.
Result<std::vector<RelayPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Fail(Error::New(ErrorKind::kInvalid, "no boundary"));
  const std::string delim = fmt::format("--{}", boundary);
  const std::string nextDelim = fmt::format("\r\n--{}", boundary);
  size_t pos;
  if (body.starts_with(delim)) {
    pos = delim.size();
  } else {
    // Anything before the first boundary is a preamble.
    size_t at = body.find(nextDelim);
    if (at == std::string_view::npos) return Fail(Error::New(ErrorKind::kInvalid, "no first boundary"));
    pos = at + nextDelim.size();
  }
  std::vector<RelayPart> parts;
  for (;;) {
    // "--" right after a delimiter closes the body; anything after it is ignored.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") {
      return Fail(Error::New(ErrorKind::kInvalid, fmt::format("bad boundary line ending at {}", pos)));
    }
    pos += 2;
    size_t headersEnd = body.find("\r\n\r\n", pos);
    // With no blank line anywhere, a CRLF right here is taken as an empty header block. Otherwise
    // the part is rejected.
    if (headersEnd == std::string_view::npos && body.substr(pos, 2) != "\r\n") {
      return Fail(Error::New(ErrorKind::kInvalid, "part headers not terminated"));
    }
    RelayPart part;
    std::string_view head = body.substr(pos, headersEnd == std::string_view::npos ? 0 : headersEnd - pos);
    pos = headersEnd == std::string_view::npos ? pos + 2 : headersEnd + 4;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return Fail(Error::New(ErrorKind::kInvalid, fmt::format("bad part header \"{}\"", line)));
      }
      std::string key(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      // A missing name gives an empty string. hasFilename is tracked apart from filename, so
      // filename="" still counts as present.
      if (equalFold(key, "Content-Disposition")) {
        auto params = headerParams(value);
        part.name = params["name"];
        if (auto it = params.find("filename"); it != params.end()) {
          part.filename = it->second;
          part.hasFilename = true;
        }
      } else if (equalFold(key, "Content-Type")) {
        part.contentType = value;
      }
      // Every header is kept in order, including the two decoded above.
      part.headers.emplace_back(std::move(key), std::move(value));
    }
    // Content is the bytes up to the CRLF before the next delimiter, so binary data passes through
    // as long as it never contains that delimiter.
    size_t end = body.find(nextDelim, pos);
    if (end == std::string_view::npos) return Fail(Error::New(ErrorKind::kInvalid, "part not terminated"));
    part.content = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + nextDelim.size();
  }
}

struct FakeRelay::Impl {
  ssl::context tls{ssl::context::tls_server};
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  tcp::acceptor acceptor{*ioc};
  std::thread thread;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable arrived;
  RelayReply defaultReply;
  std::deque<RelayReply> queued;
  // Keyed by the value of the request's chat_id form field.
  std::map<std::string, RelayReply> perChat;
  std::vector<RelayRequest> requests;
  size_t connections = 0;

  // Stopping the context makes run() return, so once the join is done no handler runs again.
  ~Impl() {
    ioc->stop();
    if (thread.joinable()) thread.join();
    // The members then go in reverse order: the acceptor, then the context,
    // whose destruction frees the suspended sessions while the TLS context
    // they use is still alive.
  }

  // A reply set for the request's chat_id wins and is reused every time. Otherwise queued replies
  // are used once each, in order, then the default. For example, after QueueReply(A) and
  // SetReplyForChat("5", B), a request with chat_id 5 gets B and A stays queued.
  RelayReply choose(const RelayRequest& req) {
    std::scoped_lock lock(mu);
    if (auto chat = req.Field("chat_id")) {
      if (auto it = perChat.find(*chat); it != perChat.end()) return it->second;
    }
    if (!queued.empty()) {
      RelayReply r = std::move(queued.front());
      queued.pop_front();
      return r;
    }
    return defaultReply;
  }

  // A failed multipart parse is kept in partsError with parts left empty, so bodies that are not
  // form data still get recorded. A missing Content-Type gives an empty boundary, and so the "no
  // boundary" error.
  static RelayRequest record(const http::request<http::string_body>& req) {
    RelayRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    std::string contentType = rec.Header("Content-Type").value_or("");
    rec.boundary = headerParams(contentType)["boundary"];
    auto parts = ParseMultipart(rec.body, rec.boundary);
    if (parts) {
      rec.parts = std::move(*parts);
    } else {
      rec.partsError = parts.error().message();
    }
    return rec;
  }

  // On any I/O error or timeout the coroutine simply returns, and the stream closes as it goes out
  // of scope. kIOTimeout is set again before each step, since the stream's expiry covers every
  // operation until it is reset.
  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(kIOTimeout);
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser per request, while buffer lives on and keeps any bytes already read for the
      // next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::get_lowest_layer(stream).expires_after(kIOTimeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      RelayRequest rec = record(req);
      // The request is stored before any delay, so a test in WaitForRequests sees it while the
      // reply is still pending.
      RelayReply reply = choose(rec);
      {
        std::scoped_lock lock(mu);
        requests.push_back(std::move(rec));
      }
      arrived.notify_all();
      // The timer's own result is not checked; the reply follows either way.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Closes the TCP socket with no response and no TLS close_notify, so the client sees the
      // connection end mid-request.
      if (reply.closeWithoutReply) {
        beast::get_lowest_layer(stream).socket().close(ec);
        co_return;
      }
      // The response mirrors the request's HTTP version and keep-alive, and prepare_payload sets
      // Content-Length from the full body.
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.contentType);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      beast::get_lowest_layer(stream).expires_after(kIOTimeout);
      // Headers announce the full body but only stallAfter bytes follow. For example, a 100-byte
      // body with stallAfter 10 sends Content-Length 100 and 10 bytes, then nothing.
      if (reply.stallAfter) {
        http::response_serializer<http::string_body> head(res);
        co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        size_t n = std::min(*reply.stallAfter, res.body().size());
        co_await asio::async_write(stream, asio::buffer(res.body().data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Hold the connection open: the client's own time limit ends it.
        beast::get_lowest_layer(stream).expires_never();
        asio::steady_timer stall(co_await asio::this_coro::executor, kStallLimit);
        co_await stall.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Without keep-alive the loop ends and TLS shutdown follows; otherwise the next request is
      // read on the same connection.
      if (!res.keep_alive()) break;
    }
    beast::get_lowest_layer(stream).expires_after(kIOTimeout);
    // The shutdown result is not checked, since the session ends either way.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Ends only when the accept is aborted or the acceptor has closed; other accept errors skip that
  // one attempt. Sessions run detached on the same single-threaded context, so they interleave but
  // never run in parallel, and mu is there for the test threads.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      {
        std::scoped_lock lock(mu);
        // Counted at TCP accept, before the handshake, so a failed handshake still counts.
        ++connections;
      }
      asio::co_spawn(*ioc, session(std::move(socket)), asio::detached);
    }
  }
};

FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {}

// impl_ goes first so the server thread has stopped before the CA file is removed. A removal error
// is ignored, since the file may never have been written.
FakeRelay::~FakeRelay() {
  impl_.reset();
  std::error_code ec;
  std::filesystem::remove(caFile_, ec);
}

// Certificate, PEM file, listener, then thread: any failure returns before the thread starts, and
// the partly built relay's destructor cleans up.
Result<std::unique_ptr<FakeRelay>> FakeRelay::Start() {
  std::unique_ptr<FakeRelay> relay(new FakeRelay());
  Impl& impl = *relay->impl_;

  auto made = makeCertificate();
  if (!made) return Fail(made.error());
  auto& [cert, key] = *made;
  if (SSL_CTX_use_certificate(impl.tls.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl.tls.native_handle(), key.get()) != 1) {
    return Fail(Error::New(opensslError("load server certificate")));
  }
  auto pem = certificatePEM(cert.get());
  if (!pem) return Fail(pem.error());
  // Set before writing, so the destructor removes even a partly written file.
  relay->caFile_ = tempPEMPath();
  {
    std::ofstream out(relay->caFile_, std::ios::binary);
    out << *pem;
    if (!out.flush()) return Fail(Error::New(fmt::format("write {}", relay->caFile_.string())));
  }

  boost::system::error_code ec;
  // Port 0 lets the kernel pick a free port, read back after listen.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::New(ErrorKind::kNetwork, fmt::format("listen: {}", ec.message())));
  relay->port_ = impl.acceptor.local_endpoint().port();

  asio::co_spawn(*impl.ioc, impl.acceptLoop(), asio::detached);
  // impl is captured by reference. It lives in impl_ until the destructor has joined this thread.
  impl.thread = std::thread([&impl] { impl.ioc->run(); });
  return relay;
}

// After a successful Start, builds urlVariable_ and caVariable_ from the variable names tgsend
// defines and this relay's URL and CA file; a failed start is returned unchanged.
Result<std::unique_ptr<FakeRelay>> FakeRelay::StartNamedInEnvironment() {
  Result<std::unique_ptr<FakeRelay>> relay = Start();
  if (!relay) return relay;
  FakeRelay& r = **relay;
  r.urlVariable_.emplace(tgsend::kRelayURLVariable, r.URL());
  r.caVariable_.emplace(tgsend::kCAFileVariable, r.CAFile());
  return relay;
}

std::string FakeRelay::URL() const { return fmt::format("https://127.0.0.1:{}/bot/sendDocument", port_); }

// Used when no chat reply matches and the queue is empty.
void FakeRelay::SetDefaultReply(RelayReply reply) {
  std::scoped_lock lock(impl_->mu);
  impl_->defaultReply = std::move(reply);
}

void FakeRelay::QueueReply(RelayReply reply) {
  std::scoped_lock lock(impl_->mu);
  impl_->queued.push_back(std::move(reply));
}

// Replaces any earlier reply for the same chat; unlike queued replies, it is never used up.
void FakeRelay::SetReplyForChat(std::string chatID, RelayReply reply) {
  std::scoped_lock lock(impl_->mu);
  impl_->perChat[std::move(chatID)] = std::move(reply);
}

// Returns a copy made under the lock, so it stays valid while sessions keep appending.
std::vector<RelayRequest> FakeRelay::Requests() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->requests;
}

size_t FakeRelay::RequestCount() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->requests.size();
}

size_t FakeRelay::ConnectionCount() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->connections;
}

// True as soon as n requests have been stored in total, not n new ones; false when the timeout
// runs out first.
bool FakeRelay::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace varnel::fake
