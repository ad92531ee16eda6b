// Error values: the result of every operation that can fail.
//
// An Error is cheap to copy; its empty state means success. It carries a kind
// (so callers decide by kind, never by text), a message, an optional cause
// (the "prefix: cause" chain) and, for joined errors, a list of members whose
// texts are printed one per line.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace varnel {

enum class ErrorKind {
  kOther,
  kTimeout,        // a deadline or time limit passed (socket i/o timeout)
  kClosed,         // use of a closed network connection
  kEOF,            // end of input before anything was read
  kUnexpectedEOF,  // input ended in the middle of a value
  kJSONSyntax,     // malformed JSON
  kJSONType,       // JSON value of the wrong type for its target
  kNetwork,        // any failure of a network operation (dial, write)
  kNotFound,
  kInvalid,
  kCancelled,  // the work was stopped from outside (base/cancel.h)
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(ErrorKind kind, std::string message);
  static Error New(std::string message) { return New(ErrorKind::kOther, std::move(message)); }
  // "prefix: cause"; wrapping success gives success.
  static Error Wrap(std::string prefix, Error cause);
  // Errors joined one per line, in order; successes are dropped; all
  // successes give success.
  static Error Join(std::vector<Error> errors);

  bool ok() const { return rep_ == nullptr; }
  // True when this error, any error in its cause chain or any joined member
  // is of the given kind. A wrap has no kind of its own: it is of its
  // cause's kinds only.
  bool Is(ErrorKind kind) const;
  std::string message() const;
  // The wrapped error, or success.
  Error cause() const;

 private:
  struct Rep {
    ErrorKind kind = ErrorKind::kOther;
    std::string text;  // own text: the message, or the prefix of a wrap
    std::shared_ptr<const Rep> cause;
    std::vector<std::shared_ptr<const Rep>> joined;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static bool repIs(const Rep* rep, ErrorKind kind);
  static std::string repMessage(const Rep* rep);

  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failed Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace varnel

#include <fmt/format.h>

// Errors print their message with fmt ("{}" is the %v of log formats).
template <>
struct fmt::formatter<varnel::Error> : fmt::formatter<std::string> {
  auto format(const varnel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
