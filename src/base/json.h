// JSON reading and writing with the rules the service's peers rely on:
// only the first value of a text is decoded, errors read like the familiar
// "EOF" / "unexpected EOF" / "invalid character ..." / "json: cannot
// unmarshal ..." texts and carry a kind, and strings are written with "<",
// ">", "&", U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace varnel::json {

// Decodes the first JSON value of `text`; whatever follows it is not read.
// Errors: kEOF "EOF" (nothing but white space), kUnexpectedEOF
// "unexpected EOF" (input ends inside the value), kJSONSyntax otherwise.
// An object that gives a key more than once holds its last value, in the
// place of the first; the earlier values are dropped (DecodeDocument keeps
// them).
Result<boost::json::value> DecodeFirst(std::string_view text);

// A decoded JSON value that also keeps the values an object's repeated key
// had before its last occurrence, so that a reader can check the type of
// every occurrence as it would check the one that counts. The value cannot
// be changed, and stays in place when the document is moved.
class Document {
 public:
  const boost::json::value& root() const { return *root_; }

  // The values the key of `member`, a member of an object of this document,
  // had before the one `member` holds, in document order; empty unless the
  // key was given more than once.
  std::span<const boost::json::value> Earlier(const boost::json::key_value_pair& member) const;

 private:
  friend Result<Document> DecodeDocument(std::string_view text);
  std::unique_ptr<const boost::json::value> root_;
  // Keyed by the member holding the last value; the members of a finished
  // object never move.
  std::unordered_map<const boost::json::key_value_pair*, std::vector<boost::json::value>> earlier_;
};

// DecodeFirst, keeping the earlier values of repeated keys. Same errors.
Result<Document> DecodeDocument(std::string_view text);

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
// error. Only the value the object holds is read: for texts this process
// wrote; a received text goes through the Document form below.
Error ReadField(const boost::json::object& obj, std::string_view key, int64_t& out);
Error ReadField(const boost::json::object& obj, std::string_view key, double& out);
Error ReadField(const boost::json::object& obj, std::string_view key, std::string& out);
Error ReadField(const boost::json::object& obj, std::string_view key, bool& out);

// The same for `obj`, an object of `doc`, reading every occurrence of a
// repeated key in document order: the first of the wrong type is the error
// (`out` is then unchanged), otherwise the last one is the value.
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, int64_t& out);
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, double& out);
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, std::string& out);
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, bool& out);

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
