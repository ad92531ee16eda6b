// A fake Telegram relay for tests: a real HTTPS server on 127.0.0.1 with a
// self-signed certificate made at start, which records every request it gets
// and answers from a script.
//
// Clients trust it through the PEM file named by CAFile() (the value for
// VARNEL_TELEGRAM_CA_FILE) and reach it at URL() (the value for
// VARNEL_TELEGRAM_RELAY_URL).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/scoped_env.h"

namespace varnel::fake {

// One part of a multipart/form-data body.
struct RelayPart {
  std::string name;         // the "name" of its Content-Disposition
  std::string filename;     // the "filename" of its Content-Disposition, if any
  bool hasFilename = false;
  std::string contentType;  // its Content-Type header, empty when absent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string content;
};

// One request as the relay received it.
struct RelayRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;                                          // raw bytes
  // The parsed multipart form; partsError says why parsing failed, if it did.
  std::string boundary;
  std::vector<RelayPart> parts;
  std::string partsError;

  // The value of the first header of that name (any case), if present.
  std::optional<std::string> Header(std::string_view name) const;
  // The content of the first part of that name, if present.
  std::optional<std::string> Field(std::string_view name) const;
};

// How the relay answers one request.
struct RelayReply {
  int status = 200;
  std::string body = R"({"ok":true})";
  std::string contentType = "application/json";
  // Time between reading the request and writing the reply.
  std::chrono::milliseconds delay{0};
  // Close the connection instead of replying (after the delay).
  bool closeWithoutReply = false;
  // When set, only this many bytes of the body follow the header (which
  // still announces the whole length), then the connection stalls until the
  // client gives up or the relay stops.
  std::optional<size_t> stallAfter = std::nullopt;
};

// Parses a multipart/form-data body with the given boundary into parts.
Result<std::vector<RelayPart>> ParseMultipart(std::string_view body, std::string_view boundary);

class FakeRelay {
 public:
  // Starts the server on 127.0.0.1 with a port chosen by the system, and
  // writes its certificate to a fresh temporary PEM file.
  static Result<std::unique_ptr<FakeRelay>> Start();
  // The same, and the environment names the relay until it stops:
  // VARNEL_TELEGRAM_RELAY_URL is URL() and VARNEL_TELEGRAM_CA_FILE is
  // CAFile(); afterwards both have their earlier values again.
  static Result<std::unique_ptr<FakeRelay>> StartNamedInEnvironment();

  // Stops the server and removes the certificate file.
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>/bot/sendDocument".
  std::string URL() const;
  // Path of the PEM file holding the server's self-signed certificate.
  std::string CAFile() const { return caFile_.string(); }

  // The reply for a request is, first match wins: the reply set for its
  // "chat_id" field, else the next queued reply (each used once), else the
  // default reply ({"ok":true} with status 200 unless changed).
  void SetDefaultReply(RelayReply reply);
  void QueueReply(RelayReply reply);
  void SetReplyForChat(std::string chatID, RelayReply reply);

  // Copies of the requests answered or being answered so far, in arrival order.
  std::vector<RelayRequest> Requests() const;
  size_t RequestCount() const;
  // Number of TCP connections accepted so far.
  size_t ConnectionCount() const;
  // Waits until at least n requests have arrived or the timeout passes;
  // answers whether they arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  FakeRelay();

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::filesystem::path caFile_;
  std::optional<testsupport::ScopedEnv> urlVariable_, caVariable_;
};

}  // namespace varnel::fake
