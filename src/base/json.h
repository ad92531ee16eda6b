// JSON reading and writing with the rules the service's peers rely on:
// only the first value of a text is decoded, errors read like the familiar
// "EOF" / "unexpected EOF" / "invalid character ..." / "json: cannot
// unmarshal ..." texts and carry a kind, and strings are written with "<",
// ">", "&", U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace varnel::json {

// Decodes the first JSON value of `text`; whatever follows it is not read.
// Errors: kEOF "EOF" (nothing but white space), kUnexpectedEOF
// "unexpected EOF" (input ends inside the value), kJSONSyntax otherwise.
Result<boost::json::value> DecodeFirst(std::string_view text);

// "json: cannot unmarshal <kind of v> into <what> of type <goType>", kind
// kJSONType. `what` is for example "field paper_width" or "value".
Error TypeError(const boost::json::value& v, std::string_view what, std::string_view goType);

// Typed readers for record fields. JSON null gives the zero value, as a
// missing key does. A wrong type gives TypeError with "field <name>".
Result<int64_t> ReadInt64(const boost::json::value& v, std::string_view name);
Result<double> ReadFloat64(const boost::json::value& v, std::string_view name);
Result<std::string> ReadString(const boost::json::value& v, std::string_view name);
Result<bool> ReadBool(const boost::json::value& v, std::string_view name);

// Reads member `key` of `obj` into `out` with the typed reader of out's
// type. A missing key leaves `out` unchanged; a wrong type is the reader's
// error.
Error ReadField(const boost::json::object& obj, std::string_view key, int64_t& out);
Error ReadField(const boost::json::object& obj, std::string_view key, double& out);
Error ReadField(const boost::json::object& obj, std::string_view key, std::string& out);
Error ReadField(const boost::json::object& obj, std::string_view key, bool& out);

// `s` as a quoted JSON string: "<", ">", "&" as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, control characters escaped, invalid UTF-8 bytes
// replaced by U+FFFD.
std::string Quote(std::string_view s);

// How much AppendQuoted escapes.
enum class QuoteStyle {
  kHTMLSafe,  // as Quote: also "<", ">", "&", U+2028, U+2029, and U+FFFD for invalid UTF-8
  kMinimal,   // only what breaks a JSON string: '"', '\\' and control characters
};

// Appends `s` as a quoted JSON string to `out`.
void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style = QuoteStyle::kHTMLSafe);

}  // namespace varnel::json
