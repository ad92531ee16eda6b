// The HTTP platform layer seen by handlers: requests, the reply writer, the
// plain-text error reply, and the handler type. Handlers never see sockets,
// so they can be driven directly in tests.
//
// A handler starts on the connection's I/O thread, where it must not block.
// It reads the body when its steps say so (`co_await r.ReadBody()`) and
// moves to a worker thread before anything that blocks, such as dialling or
// printing (`co_await r.ToWorker()`).
#pragma once

#include <coroutine>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/task.h"

namespace varnel::http {

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of the field, if any.
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The server's side of one request: reads its body and moves its handler
// between threads. Implemented by the server; a request built in memory has
// none.
class RequestHost {
 public:
  virtual ~RequestHost() = default;
  // Starts reading the whole body into the request (SetBody or
  // SetBodyError). Returns false when the body is already settled;
  // otherwise calls `resume` on the connection's I/O thread once it is.
  virtual bool StartBodyRead(std::function<void()> resume) = 0;
  // True on a thread where the handler may block.
  virtual bool OnWorker() const = 0;
  // Calls `resume` on a worker thread.
  virtual void ResumeOnWorker(std::function<void()> resume) = 0;
};

class Request;

// co_await r.ReadBody(): the whole body, or why it could not be read (a
// broken or cut-off body, a stalled client, a body over the size limit).
// Resumes on the connection's I/O thread.
class [[nodiscard]] BodyRead {
 public:
  explicit BodyRead(Request& r) : r_(r) {}
  bool await_ready() const noexcept;
  bool await_suspend(std::coroutine_handle<> h);
  Result<std::string_view> await_resume() const;

 private:
  Request& r_;
};

// co_await r.ToWorker(): continues the handler on a worker thread, where it
// may block. Does nothing when already there (or for a request built in
// memory).
class [[nodiscard]] WorkerHop {
 public:
  explicit WorkerHop(Request& r) : r_(r) {}
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  Request& r_;
};

class Request {
 public:
  std::string method;      // as sent, case-sensitive
  std::string target;      // raw request target (path and query)
  std::string path;        // raw path, still percent-encoded
  std::string rawQuery;    // text after '?', without it
  Headers header;
  std::string remoteAddr;  // peer "ip:port", an IPv6 address in brackets
  bool tls = false;        // came over TLS (the HTTPS listener)
  std::map<std::string, std::string, std::less<>> pathValues;  // decoded wildcards

  // The percent-decoded value of the {name} wildcard, or empty.
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter, percent-decoded ('+' is a blank).
  std::optional<std::string> QueryValue(std::string_view key) const;

  // Reads the whole body (see BodyRead). The body is read from the client
  // only here: "Expect: 100-continue" is answered at this point, and a body
  // that no handler reads is never taken in. The view lives as long as the
  // request. Reading again gives the same result.
  BodyRead ReadBody() { return BodyRead(*this); }
  // Moves the handler to a worker thread (see WorkerHop).
  WorkerHop ToWorker() { return WorkerHop(*this); }
  // The body once ReadBody has succeeded; empty before.
  std::string_view Body() const { return body_; }
  // Frees the body once the handler has taken what it needs from it, so
  // that a request which then waits (for a printer) holds no copy of a
  // receipt it has already decoded. Views of the body end here; Body() and
  // ReadBody give an empty body after.
  void ReleaseBody();

  // Settles the body as read. The server calls these; tests use SetBody for
  // a request built in memory, whose ReadBody then gives `body` at once.
  void SetBody(std::string body);
  void SetBodyError(varnel::Error err);
  // Attaches the server's side; `host` must outlive the handler.
  void SetHost(RequestHost* host) { host_ = host; }

 private:
  friend class BodyRead;
  friend class WorkerHop;

  RequestHost* host_ = nullptr;
  std::string body_;
  varnel::Error bodyError_;
  bool bodySettled_ = false;
};

// Collects one reply. The server sends it after the handler returns.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; sends status 200 first if none was set.
  void Write(std::string_view data);
  // Write for data that outlives the reply (an embedded page): as the whole
  // body it is sent from where it lies, without a copy.
  void WriteStatic(std::string_view data);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wroteHeader() const { return status_ != 0; }
  std::string_view body() const { return static_.data() != nullptr ? static_ : std::string_view(body_); }
  const Headers& header() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::string_view static_;  // the whole body when set by WriteStatic alone
};

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends
// the status and the text followed by one line feed. Headers set earlier stay.
void Error(ResponseWriter& w, std::string_view text, int status);

// A request handler. One written as a coroutine may wait for its body and
// move to a worker; the reply is sent once its Task has finished.
using Handler = std::function<Task(ResponseWriter&, Request&)>;

// Decodes %XX escapes; returns nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace varnel::http
