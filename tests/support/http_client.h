// A small blocking HTTP/1.1 client for tests against the real server, over
// plain TCP or over TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace varnel::testing {

struct HttpReply {
  int status = 0;
  http::Headers header;  // as received
  std::string body;
};

// Sends one request on a fresh connection to host:port and reads the reply.
// Adds Host ("<host>:<port>" unless given) and Content-Length for a body.
Result<HttpReply> HttpDo(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& host = "127.0.0.1",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same over TLS. The server must show a certificate chain that ends in
// one of the PEM certificates of `trustPEM` and names `host` (an IP address
// or a name; a name is sent as SNI and connected to on 127.0.0.1).
Result<HttpReply> HttpsDo(uint16_t port, const std::string& trustPEM, const std::string& method,
                          const std::string& target, const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& host = "127.0.0.1",
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Several requests on one keep-alive connection.
class HttpConnection {
 public:
  static Result<HttpConnection> Dial(uint16_t port, const std::string& host = "127.0.0.1");
  // Connects to 127.0.0.1 from the loopback address `from` (127.0.0.2 plays
  // another client than 127.0.0.1).
  static Result<HttpConnection> DialFrom(uint16_t port, const std::string& from);
  // Connects and completes a TLS handshake, verifying the server as
  // HttpsDo does.
  static Result<HttpConnection> DialTLS(uint16_t port, const std::string& trustPEM,
                                        const std::string& host = "127.0.0.1");
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();
  Result<HttpReply> Do(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends raw bytes and reads one reply (for malformed or unusual requests).
  Result<HttpReply> DoRaw(const std::string& raw, bool headRequest = false);
  // The two halves of DoRaw, for a request sent in parts or cut off.
  Error Send(const std::string& raw);
  Result<HttpReply> ReadReply(bool headRequest = false);
  // Ends the sending side: the server reads end of input, replies can still
  // be read.
  void CloseWrite();
  uint16_t LocalPort() const;
  void SetTimeout(std::chrono::milliseconds timeout);
  // True when the server has closed the connection.
  bool PeerClosed(std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
