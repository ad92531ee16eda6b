// The HTTPS form post of the Telegram sender, kept in a module of its own
// (libvarnel_https.so) that is loaded on the first send: the HTTPS client and
// the libraries it pulls in cost about 5 MiB of resident memory, which a
// server that never sends to Telegram should not carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::tgsend {

// One part of a multipart/form-data body: a text field, or a file when
// fileName is set.
struct FormField {
  std::string name;
  std::string_view value;
  std::string fileName{};
  std::string contentType{};
};

struct FormPost {
  std::string url;     // https, already checked for its scheme
  std::string caFile;  // extra trusted authorities (PEM); empty for none
  std::chrono::milliseconds timeLimit{};
  size_t maxReplyBytes = 0;  // the rest of a longer body is dropped
  std::vector<FormField> fields;
};

struct FormReply {
  // Where a post failed before a reply came.
  enum class Failure { kNone, kCreateRequest, kCreateField, kWriteFile, kSend };
  Failure failure = Failure::kNone;
  ErrorKind kind = ErrorKind::kOther;  // of the failure
  std::string why;                     // its text
  long status = 0;
  std::string body;  // at most maxReplyBytes
};

// The module's entry point, looked up by name.
using PostFormFunc = void (*)(const FormPost* post, FormReply* reply);
inline constexpr char kHTTPSModule[] = "libvarnel_https.so";
inline constexpr char kPostFormSymbol[] = "varnel_post_form";

}  // namespace varnel::tgsend
