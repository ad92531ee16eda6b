// The HTTPS form post of the Telegram sender: one multipart/form-data POST
// with libcurl, its reply cut to a size limit.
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

// Posts the form to post.url and waits for the reply, within post.timeLimit.
// A reply with any status is a success here (failure kNone); the caller
// judges status and body. A cut of the job it runs in (CurrentCancel,
// base/cancel.h) ends it within about a second as a kSend failure of kind
// kCancelled. Safe to call from several threads at once.
FormReply PostForm(const FormPost& post);

}  // namespace varnel::tgsend
