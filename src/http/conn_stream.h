// The byte stream of one server connection: plain TCP, or TLS over TCP. The
// server's connection code reads and writes through it without knowing
// which, so the HTTP and the HTTPS listener share one implementation.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace varnel::http {

class ConnStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // A plain connection.
  explicit ConnStream(boost::asio::ip::tcp::socket socket) : plain_(std::in_place, std::move(socket)) {}
  // A TLS connection: AsyncHandshake must succeed before anything is read
  // or written. `context` must outlive the stream.
  ConnStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : tls_(std::in_place, std::move(socket), context) {}

  bool IsTLS() const { return tls_.has_value(); }
  // The TCP layer, for time limits and the socket itself.
  boost::beast::tcp_stream& TCP() { return tls_ ? tls_->next_layer() : *plain_; }
  executor_type get_executor() { return TCP().get_executor(); }

  // The server's side of the TLS handshake. Only for a TLS connection.
  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }

  // The stream operations that Beast and Asio build reads and writes on.
  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    withStream([&](auto& stream) { stream.async_read_some(buffers, std::forward<Handler>(handler)); });
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    withStream([&](auto& stream) { stream.async_write_some(buffers, std::forward<Handler>(handler)); });
  }

 private:
  // Calls `f` once with the stream the bytes go through: the TLS one when
  // there is one, else the plain one.
  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  std::optional<boost::beast::tcp_stream> plain_;
  // Beast's TLS stream gathers a header and body written together into one
  // record instead of one record per buffer.
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

}  // namespace varnel::http
