/*
 * Every Error shares an immutable Rep. New makes a leaf that has a kind and a text, Wrap puts a
 * prefix over a cause, and Join groups failing members. Is and message walk that tree: Is follows
 * causes and joined members, and message writes "prefix: cause" chains with joined members on
 * separate lines.
 */
#include "base/error.h"

namespace varnel {

Error Error::New(ErrorKind kind, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  rep->text = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string prefix, Error cause) {
  // Wrapping success gives success, so a call's result can be wrapped without checking it first.
  if (cause.ok()) return Error();
  auto rep = std::make_shared<Rep>();
  // Never matched by Is: repIs tests a kind only on a Rep that has no cause and no members.
  rep->kind = ErrorKind::kOther;
  rep->text = std::move(prefix);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::Join(std::vector<Error> errors) {
  auto rep = std::make_shared<Rep>();
  for (Error& e : errors) {
    if (!e.ok()) rep->joined.push_back(std::move(e.rep_));
  }
  // All members succeeded; a single failure still gets a join Rep of its own.
  if (rep->joined.empty()) return Error();
  return Error(std::move(rep));
}

bool Error::repIs(const Rep* rep, ErrorKind kind) {
  // Walks down the cause chain in a loop and recurses only into joined members.
  for (; rep != nullptr; rep = rep->cause.get()) {
    // A wrap only adds context: its kind is its cause's.
    if (rep->joined.empty() && !rep->cause && rep->kind == kind) return true;
    for (const auto& member : rep->joined) {
      if (repIs(member.get(), kind)) return true;
    }
  }
  return false;
}

bool Error::Is(ErrorKind kind) const { return repIs(rep_.get(), kind); }

std::string Error::repMessage(const Rep* rep) {
  if (!rep->joined.empty()) {
    // A join Rep's own text is never printed: Join of "a" and Wrap("b", "c") gives "a\nb: c".
    std::string out;
    for (size_t i = 0; i < rep->joined.size(); ++i) {
      if (i > 0) out += '\n';
      out += repMessage(rep->joined[i].get());
    }
    return out;
  }
  if (rep->cause) return rep->text + ": " + repMessage(rep->cause.get());
  return rep->text;
}

std::string Error::message() const { return rep_ ? repMessage(rep_.get()) : std::string(); }

// The result shares the cause's Rep; nothing is copied.
Error Error::cause() const { return rep_ && rep_->cause ? Error(rep_->cause) : Error(); }

}  // namespace varnel
