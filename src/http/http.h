// The HTTP platform layer seen by handlers: requests, the reply writer, the
// plain-text error reply, and the handler type. Handlers never see sockets,
// so they can be driven directly in tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Request {
  std::string method;      // as sent, case-sensitive
  std::string target;      // raw request target (path and query)
  std::string path;        // raw path, still percent-encoded
  std::string rawQuery;    // text after '?', without it
  Headers header;
  std::string body;        // the whole body, read before the handler runs
  std::string remoteAddr;  // peer "ip:port", an IPv6 address in brackets
  std::map<std::string, std::string, std::less<>> pathValues;  // decoded wildcards

  // The percent-decoded value of the {name} wildcard, or empty.
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter, percent-decoded ('+' is a blank).
  std::optional<std::string> QueryValue(std::string_view key) const;
};

// Collects one reply. The server sends it after the handler returns.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; sends status 200 first if none was set.
  void Write(std::string_view data);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wroteHeader() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  const Headers& header() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends
// the status and the text followed by one line feed. Headers set earlier stay.
void Error(ResponseWriter& w, std::string_view text, int status);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Decodes %XX escapes; returns nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace varnel::http
