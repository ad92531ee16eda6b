#include "base/json.h"

#include <gtest/gtest.h>

namespace varnel::json {
namespace {

struct DecodeCase {
  const char* name;
  const char* input;
  ErrorKind kind;
  const char* message;
};

TEST(Json, DecodeFirstErrorsCarryKindAndText) {
  const DecodeCase cases[] = {
      {"empty", "", ErrorKind::kEOF, "EOF"},
      {"only a line feed", "\n", ErrorKind::kEOF, "EOF"},
      {"truncated object", "{\"a\": {\"b\":", ErrorKind::kUnexpectedEOF, "unexpected EOF"},
      {"bad start", "x", ErrorKind::kJSONSyntax, "invalid character 'x' looking for beginning of value"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = DecodeFirst(c.input);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(c.kind));
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(Json, DecodeFirstIgnoresWhatFollowsTheFirstValue) {
  auto v = DecodeFirst(" [1,2] garbage {");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_array().size(), 2u);
  auto n = DecodeFirst("null");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->is_null());
}

TEST(Json, TypedReadersRejectWrongTypesAndFractions) {
  auto s = DecodeFirst(R"({"w":"576","f":1.5,"big":9223372036854775808,"n":null})");
  ASSERT_TRUE(s.has_value());
  const auto& o = s->as_object();
  auto w = ReadInt64(o.at("w"), "paper_width");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "json: cannot unmarshal string into field paper_width of type int64");
  EXPECT_TRUE(w.error().Is(ErrorKind::kJSONType));
  EXPECT_FALSE(ReadInt64(o.at("f"), "copies").has_value());
  EXPECT_FALSE(ReadInt64(o.at("big"), "copies").has_value());
  EXPECT_EQ(ReadInt64(o.at("n"), "copies").value(), 0);
  EXPECT_EQ(ReadFloat64(o.at("f"), "price").value(), 1.5);
}

TEST(Json, QuoteEscapesHtmlSeparatorsAndInvalidUtf8) {
  EXPECT_EQ(Quote("<b>&\"\\\n"), R"("\u003cb\u003e\u0026\"\\\n")");
  EXPECT_EQ(Quote("a\xE2\x80\xA8" "b"), R"("a\u2028b")");
  EXPECT_EQ(Quote("\xff" "ok"), "\"\xEF\xBF\xBDok\"");
  EXPECT_EQ(Quote("牛奶"), "\"牛奶\"");
}

TEST(Json, MinimalQuotingLeavesEverythingElseByteForByte) {
  std::string out;
  AppendQuoted(out, "a<b>&\xff\"\\\x01\xE2\x80\xA8", QuoteStyle::kMinimal);
  EXPECT_EQ(out, "\"a<b>&\xff\\\"\\\\\\u0001\xE2\x80\xA8\"");
}

}  // namespace
}  // namespace varnel::json
