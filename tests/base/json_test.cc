/*
 * Tests the JSON layer built on Boost.JSON. DecodeFirst and DecodeDocument parse only the first
 * value of a text and report failures with the kinds kEOF, kUnexpectedEOF and kJSONSyntax, checked
 * against Boost.JSON's own stream parser. A Document also records every earlier value of a
 * repeated key, and ReadField checks each of them. The typed readers refuse wrong types with
 * kJSONType, and Quote and AppendQuoted escape strings in two styles.
 */
#include "base/json.h"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <gtest/gtest.h>

namespace varnel::json {
namespace {

// One decoding failure: the input, the kind it must carry and its exact message.
struct DecodeCase {
  const char* name;
  const char* input;
  ErrorKind kind;
  const char* message;
};

TEST(Json, DecodeFirstErrorsCarryKindAndText) {
  // Blanks alone are EOF because no value starts; input that ends inside a value is unexpected
  // EOF.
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
  // Leading blanks are skipped, and the text after the array, even an unclosed brace, is never
  // read.
  auto v = DecodeFirst(" [1,2] garbage {");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_array().size(), 2u);
  auto n = DecodeFirst("null");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->is_null());
}

// Boost.JSON's own parser with the options DecodeFirst uses, for the first
// value of the text: the value it builds, "EOF", "unexpected EOF" (input
// ends inside the value) or "error at <offset>".
std::string referenceParse(std::string_view text) {
  boost::json::parse_options opts;
  // Set to match DecodeFirst, so bytes such as \xff inside a string parse instead of failing.
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  // Blanks are skipped here first, so an all-blank text is EOF before any parsing starts.
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "EOF";
  // write_some stops after the first complete value, so trailing text is never parsed; used counts
  // the bytes it consumed.
  size_t used = p.write_some(text.data() + start, text.size() - start, ec);
  // A bare number such as 0 is still open when the input ends; finish tells the parser nothing
  // more is coming.
  if (!ec && !p.done()) p.finish(ec);
  // An error at or past the last byte means the input ran out, so it counts as unexpected EOF,
  // like incomplete does.
  if (ec == boost::json::error::incomplete || (ec && start + used >= text.size())) return "unexpected EOF";
  // The offset counts from the start of the whole text, skipped blanks included.
  if (ec) return "error at " + std::to_string(start + used);
  return boost::json::serialize(p.release());
}

TEST(Json, DecodeFirstBuildsWhatBoostJsonBuilds) {
  // deep sits at Boost.JSON's default nesting limit and tooDeep one level past it, so the
  // reference refuses tooDeep and both decoders must refuse it too.
  const std::string deep = std::string(32, '[') + std::string(32, ']');
  const std::string tooDeep = std::string(33, '[') + std::string(33, ']');
  const std::string longText = "\"" + std::string(100000, 'x') + "\\n\\u00e9\"";
  // The numbers probe the 64-bit bounds: the largest unsigned, one past the int64 maximum, the
  // int64 minimum, and an exponent far out of range.
  const std::string cases[] = {
      "0", "-1.5e3 ", "18446744073709551615", "9223372036854775808", "-9223372036854775808", "1e999",
      "true", "false", "null", R"("a\"b\\c\u00e9\ud83d\ude00")", "\"\xff\xfe\"", longText,
      R"({"a":1,"b":[1,{"c":null,"d":"x"}],"e":{}})", "[[],{},[{}]]", deep, tooDeep,
      // A repeated key keeps its last value in the place of the first.
      R"({"a":1,"b":2,"a":"x","c":3,"a":[4]})", R"([{"k":{"k":1,"k":2},"k":0}])",
      R"({"k\u0041":1,"kA":2})",
      // Errors.
      "[1,2", "{\"a\":", "[1,]", "{\"a\" 1}", "01", "\"\x01\"", "[1 2]", "nul", "tru", "-", "\"\\x\"",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string want = referenceParse(text);
    auto v = DecodeFirst(text);
    auto doc = DecodeDocument(text);
    // Both decoders must agree on success; the checks below also hold them to the same messages
    // and values.
    ASSERT_EQ(v.has_value(), doc.has_value());
    if (want == "EOF" || want == "unexpected EOF") {
      ASSERT_FALSE(v.has_value()) << boost::json::serialize(*v);
      EXPECT_EQ(v.error().message(), want);
      EXPECT_EQ(doc.error().message(), want);
      continue;
    }
    if (want.starts_with("error at ")) {
      ASSERT_FALSE(v.has_value()) << boost::json::serialize(*v);
      EXPECT_TRUE(v.error().Is(ErrorKind::kJSONSyntax));
      // The offending character is the one Boost.JSON stopped at.
      const char at = text[std::stoul(want.substr(9))];
      // The character in the message is checked only for printable ASCII other than the two quote
      // marks.
      if (at >= 0x20 && at < 0x7f && at != '\'' && at != '"') {
        EXPECT_TRUE(v.error().message().starts_with(std::string("invalid character '") + at + "'"))
            << v.error().message();
      }
      EXPECT_EQ(doc.error().message(), v.error().message());
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // Serialized text compares key order as well, so a repeated key must sit where Boost.JSON puts
    // it.
    EXPECT_EQ(boost::json::serialize(*v), want);
    EXPECT_EQ(boost::json::serialize(doc->root()), want);
  }
}

TEST(Json, DocumentKeepsEveryEarlierValueOfARepeatedKey) {
  auto doc = DecodeDocument(
      R"({"a":1,"b":{"x":true,"x":false},"a":"two","b":{"x":null,"x":"y"},"a":3,"c":[{"p":1,"p":2}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const boost::json::object& top = doc->root().get_object();
  // Repeats collapse: the top object has only a, b and c, each holding its last value.
  ASSERT_EQ(top.size(), 3u);
  // find yields the stored key_value_pair that Earlier looks up; every key asked for here exists.
  auto member = [](const boost::json::object& obj, std::string_view key) -> const boost::json::key_value_pair& {
    return *obj.find(key);
  };
  auto dump = [](std::span<const boost::json::value> values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(boost::json::serialize(v));
    return out;
  };
  // Earlier lists the replaced values, oldest first; the last value, 3, stays in the object.
  EXPECT_EQ(dump(doc->Earlier(member(top, "a"))), (std::vector<std::string>{"1", "\"two\""}));
  EXPECT_EQ(boost::json::serialize(top.at("a")), "3");
  // The earlier "b" and the last one each keep their own repeated key.
  auto earlierB = doc->Earlier(member(top, "b"));
  ASSERT_EQ(earlierB.size(), 1u);
  EXPECT_EQ(dump(doc->Earlier(member(earlierB[0].get_object(), "x"))), std::vector<std::string>{"true"});
  EXPECT_EQ(boost::json::serialize(earlierB[0]), R"({"x":false})");
  EXPECT_EQ(dump(doc->Earlier(member(top.at("b").get_object(), "x"))), std::vector<std::string>{"null"});
  const auto& inArray = top.at("c").get_array()[0].get_object();
  EXPECT_EQ(dump(doc->Earlier(member(inArray, "p"))), std::vector<std::string>{"1"});
  // A key that occurs once has no earlier values.
  EXPECT_TRUE(doc->Earlier(member(top, "c")).empty());

  // Moving the document keeps its members where the record of earlier
  // values finds them.
  Document moved = std::move(*doc);
  EXPECT_EQ(moved.Earlier(member(moved.root().get_object(), "a")).size(), 2u);
}

TEST(Json, ReadFieldOfADocumentChecksEveryOccurrence) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantError;  // empty: reads
    double wantPrice;
  };
  // null reads as zero wherever it falls, so a later value overrides it and a last null leaves 0.
  // A wrong type at any place fails, naming the first bad occurrence, and price keeps -1.
  const Case cases[] = {
      {"once", R"({"price":1})", "", 1},
      {"twice, the last counts", R"({"price":1,"price":2.5})", "", 2.5},
      {"null first", R"({"price":null,"price":2})", "", 2},
      {"null last", R"({"price":2,"price":null})", "", 0},
      {"wrong type first", R"({"price":"x","price":1})",
       "json: cannot unmarshal string into field price of type float64", -1},
      {"wrong type between", R"({"price":1,"price":true,"price":2})",
       "json: cannot unmarshal bool into field price of type float64", -1},
      {"first wrong type is the error", R"({"price":[],"price":"x","price":1})",
       "json: cannot unmarshal array into field price of type float64", -1},
      {"wrong type last", R"({"price":1,"price":{}})",
       "json: cannot unmarshal object into field price of type float64", -1},
      {"other keys repeated", R"({"x":1,"x":"y","price":3})", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = DecodeDocument(c.text);
    ASSERT_TRUE(doc.has_value());
    // -1 shows whether a failing read left price untouched.
    double price = -1;
    Error err = ReadField(*doc, doc->root().get_object(), "price", price);
    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(price, c.wantPrice);
    if (!err.ok()) {
      EXPECT_TRUE(err.Is(ErrorKind::kJSONType));
    }
  }
}

TEST(Json, TypedReadersRejectWrongTypesAndFractions) {
  // "big" is one past the int64 maximum.
  auto s = DecodeFirst(R"({"w":"576","f":1.5,"big":9223372036854775808,"n":null})");
  ASSERT_TRUE(s.has_value());
  const auto& o = s->as_object();
  auto w = ReadInt64(o.at("w"), "paper_width");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "json: cannot unmarshal string into field paper_width of type int64");
  EXPECT_TRUE(w.error().Is(ErrorKind::kJSONType));
  // A fraction is refused rather than cut to an integer, and a number too large for int64 is
  // refused.
  EXPECT_FALSE(ReadInt64(o.at("f"), "copies").has_value());
  EXPECT_FALSE(ReadInt64(o.at("big"), "copies").has_value());
  // null reads as 0.
  EXPECT_EQ(ReadInt64(o.at("n"), "copies").value(), 0);
  EXPECT_EQ(ReadFloat64(o.at("f"), "price").value(), 1.5);
}

TEST(Json, QuoteEscapesHtmlSeparatorsAndInvalidUtf8) {
  EXPECT_EQ(Quote("<b>&\"\\\n"), R"("\u003cb\u003e\u0026\"\\\n")");
  // The line separator U+2028 is escaped as well.
  EXPECT_EQ(Quote("a\xE2\x80\xA8" "b"), R"("a\u2028b")");
  // An invalid byte becomes the UTF-8 bytes of the replacement character U+FFFD.
  EXPECT_EQ(Quote("\xff" "ok"), "\"\xEF\xBF\xBDok\"");
  // Valid non-ASCII text passes through unescaped.
  EXPECT_EQ(Quote("牛奶"), "\"牛奶\"");
}

TEST(Json, MinimalQuotingLeavesEverythingElseByteForByte) {
  std::string out;
  AppendQuoted(out, "a<b>&\xff\"\\\x01\xE2\x80\xA8", QuoteStyle::kMinimal);
  EXPECT_EQ(out, "\"a<b>&\xff\\\"\\\\\\u0001\xE2\x80\xA8\"");
}

}  // namespace
}  // namespace varnel::json
