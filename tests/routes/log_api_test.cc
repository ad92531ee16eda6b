// The run-log API's offset rules and its JSON encoding.
#include "routes/log_api.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

// parseLogOffset returns 0 for a missing value or anything other than an optional '+' followed by
// decimal digits that fit in int64. A bad offset therefore reads from the start instead of
// failing.
TEST(LogAPI, OffsetParsing) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    int64_t want;
  };
  const Case kCases[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"plain", "42", 42},
      {"plus sign", "+7", 7},
      {"largest int64", "9223372036854775807", 9223372036854775807},
      {"negative", "-5", 0},
      {"letters", "abc", 0},
      {"trailing letters", "12abc", 0},
      {"spaces", " 12", 0},
      {"fraction", "1.5", 0},
      {"out of range", "9223372036854775808", 0},
      {"hex", "0x10", 0},
      {"double sign", "+-1", 0},
      {"sign only", "+", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLogOffset(c.text), c.want);
  }
}

TEST(LogAPI, PayloadFollowsTheOffsetRules) {
  const std::string log = "line 1\nline 2\n";  // 14 bytes
  struct Case {
    const char* name;
    int64_t offset;
    const char* want;
  };
  const Case kCases[] = {
      {"from the start", 0, R"({"content":"line 1\nline 2\n","size":14,"truncated":false})"
                            "\n"},
      {"from the middle", 7, R"({"content":"line 2\n","size":14,"truncated":false})"
                             "\n"},
      {"at the end", 14, R"({"content":"","size":14,"truncated":false})"
                         "\n"},
      {"one past the end", 15, R"({"content":"line 1\nline 2\n","size":14,"truncated":true})"
                               "\n"},
      {"far past the end", 1 << 30, R"({"content":"line 1\nline 2\n","size":14,"truncated":true})"
                                    "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeLogPayload(log, c.offset), c.want);
  }
  EXPECT_EQ(encodeLogPayload("", 0), "{\"content\":\"\",\"size\":0,\"truncated\":false}\n");
}

TEST(LogAPI, ContentIsEscapedAndInvalidUTF8Replaced) {
  // "<b> & 打印" then a lone continuation byte and a truncated sequence.
  const std::string log = "<b> & \xE6\x89\x93\xE5\x8D\xB0 \x80\xE6\x89\n";
  EXPECT_EQ(encodeLogPayload(log, 0),
            "{\"content\":\"\\u003cb\\u003e \\u0026 \xE6\x89\x93\xE5\x8D\xB0 "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\n\",\"size\":17,\"truncated\":false}\n");
}

}  // namespace
}  // namespace varnel
