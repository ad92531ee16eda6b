/*
 * Parses the first JSON value of a text with boost::json::basic_parser and a custom Builder
 * handler. The Builder builds the value the usual way and also keeps each value that a later copy
 * of the same key in an object replaced. DecodeDocument moves the root and those earlier values
 * into a Document. There, the earlier values are keyed by the address of the member that survived.
 * The ReadField overloads that take a Document check those earlier values before the last one. The
 * Read functions map null to a zero value and give type errors of the form "json: cannot unmarshal
 * <kind> into field <name> of type <type>". AppendQuoted writes a string as a JSON string literal.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/utf8.h"

namespace varnel::json {
namespace {

// Only the four whitespace characters of JSON; other spaces are syntax errors.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describeChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Control bytes and bytes from 0x7f up are shown in hex, so a message never carries a raw
  // non-printing byte.
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace

namespace {

using EarlierValues = std::unordered_map<const boost::json::key_value_pair*, std::vector<boost::json::value>>;

// Builds the value for boost::json::basic_parser as its own handler does,
// and keeps the values that a later occurrence of the same key replaces.
class Builder {
 public:
  // basic_parser requires these limits of its handler; they are the containers' own maxima, so the
  // parser adds no tighter bound.
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    frames_.push_back(Frame{boost::json::object()});
    return true;
  }
  bool on_object_end(size_t, boost::json::error_code&) {
    // Taken off the stack before put, so that put adds the finished object to its parent frame.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // Only now are the object's members in their final place.
    const boost::json::object& obj = frame.container.get_object();
    // Addresses are taken only now because emplace can still move members while the object grows;
    // {"a":1,"a":2,"a":3} leaves a at 3 and Earlier of that member as [1, 2], in source order.
    for (auto& [key, value] : frame.replaced) earlier_[&*obj.find(key)].push_back(std::move(value));
    put(std::move(frame.container));
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    frames_.push_back(Frame{boost::json::array()});
    return true;
  }
  bool on_array_end(size_t, boost::json::error_code&) {
    // No duplicate keys exist in an array, so it goes straight to its parent.
    boost::json::value array = std::move(frames_.back().container);
    frames_.pop_back();
    put(std::move(array));
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // Keys can arrive in several parts; the exchange hands the whole key to the frame and leaves
  // text_ empty for the next key or string.
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    frames_.back().key = std::exchange(text_, std::string());
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code&) {
    // Strings also come in parts; text_ is cleared after each, since keys and strings share it.
    text_.append(s.data(), s.size());
    put(boost::json::string(text_));
    text_.clear();
    return true;
  }
  // Number parts are ignored: on_int64, on_uint64 or on_double delivers the whole value.
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(int64_t i, boost::json::string_view, boost::json::error_code&) { return put(i); }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::json::error_code&) { return put(u); }
  bool on_double(double d, boost::json::string_view, boost::json::error_code&) { return put(d); }
  bool on_bool(bool b, boost::json::error_code&) { return put(b); }
  bool on_null(boost::json::error_code&) { return put(nullptr); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  boost::json::value& root() { return root_; }
  EarlierValues& earlier() { return earlier_; }

 private:
  struct Frame {
    boost::json::value container;  // the object or array being read
    std::string key = {};          // an object's member being read
    // An object's values that a later occurrence of their key replaced.
    std::vector<std::pair<std::string, boost::json::value>> replaced = {};
  };

  bool put(boost::json::value v) {
    // No open container: this is the top-level value.
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.container.is_array()) {
      top.container.get_array().push_back(std::move(v));
      return true;
    }
    boost::json::object& obj = top.container.get_object();
    // A repeated key keeps the first member's place but takes the new value; the old value and its
    // key wait in `replaced` until on_object_end.
    if (auto it = obj.find(top.key); it != obj.end()) {
      // The last value counts, in the place of the first.
      top.replaced.emplace_back(std::move(top.key), std::exchange(it->value(), std::move(v)));
    } else {
      obj.emplace(top.key, std::move(v));
    }
    return true;
  }

  // The open containers, innermost last.
  std::vector<Frame> frames_;
  std::string text_;  // the parts of the key or string being read
  boost::json::value root_;
  EarlierValues earlier_;
};

// Parses the first value of `text` into a Builder.
Result<std::unique_ptr<boost::json::basic_parser<Builder>>> parseFirst(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return Fail(Error::New(ErrorKind::kEOF, "EOF"));

  boost::json::parse_options opts;
  // Strings with invalid UTF-8 are accepted and kept as bytes.
  opts.allow_invalid_utf8 = true;
  auto p = std::make_unique<boost::json::basic_parser<Builder>>(opts);
  boost::system::error_code ec;
  // With more set to true, the parser reads only up to the end of the first value; `used` is how
  // many bytes it consumed, and text after the value is not read.
  size_t used = p->write_some(true, text.data() + start, text.size() - start, ec);
  if (!ec && !p->done()) {
    // A bare number at the very end of the input is complete.
    p->write_some(false, nullptr, 0, ec);
  }
  if (ec) {
    // Input that stops mid-value, or an error at its last byte, is unexpected EOF: "{\"a\":" gives
    // "unexpected EOF".
    if (ec == boost::json::error::incomplete || start + used >= text.size()) {
      return Fail(Error::New(ErrorKind::kUnexpectedEOF, "unexpected EOF"));
    }
    size_t at = start + used;
    // The parser stopped at its first byte, so the value never began: "  x" gives "invalid
    // character 'x' looking for beginning of value".
    std::string what = at == start ? "looking for beginning of value" : "in JSON input";
    return Fail(Error::New(ErrorKind::kJSONSyntax,
                           fmt::format("invalid character {} {}", describeChar(text[at]), what)));
  }
  // The parser is returned because its handler holds the root and the earlier values that callers
  // move out.
  return p;
}

}  // namespace

Result<boost::json::value> DecodeFirst(std::string_view text) {
  auto p = parseFirst(text);
  if (!p) return Fail(p.error());
  // The earlier values are dropped here; only DecodeDocument keeps them.
  return std::move((*p)->handler().root());
}

Result<Document> DecodeDocument(std::string_view text) {
  auto p = parseFirst(text);
  if (!p) return Fail(p.error());
  Document doc;
  // The root lives on the heap, so moving the Document does not move its members, whose addresses
  // key earlier_.
  doc.root_ = std::make_unique<const boost::json::value>(std::move((*p)->handler().root()));
  doc.earlier_ = std::move((*p)->handler().earlier());
  return doc;
}

std::span<const boost::json::value> Document::Earlier(const boost::json::key_value_pair& member) const {
  // Looked up by address: `member` must be part of this Document's own root, since a copy of an
  // object has other addresses and shows no earlier values.
  auto it = earlier_.find(&member);
  if (it == earlier_.end()) return {};
  return it->second;
}

Error TypeError(const boost::json::value& v, std::string_view what, std::string_view goType) {
  // For a string in field id: "json: cannot unmarshal string into field id of type int64".
  return Error::New(ErrorKind::kJSONType,
                    fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(v), what, goType));
}

Result<int64_t> ReadInt64(const boost::json::value& v, std::string_view name) {
  // null reads as 0, like an absent value; ReadFloat64, ReadString and ReadBool do the same with
  // their zero values.
  if (v.is_null()) return 0;
  if (v.is_int64()) return v.get_int64();
  // A number that boost::json stores as uint64, 9223372036854775808 or above, is refused below, as
  // is any fraction such as 1.5.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_number()) {
    // A fraction or an out-of-range integer does not fit.
    return Fail(Error::New(ErrorKind::kJSONType,
                           fmt::format("json: cannot unmarshal number into field {} of type int64", name)));
  }
  return Fail(TypeError(v, fmt::format("field {}", name), "int64"));
}

Result<double> ReadFloat64(const boost::json::value& v, std::string_view name) {
  if (v.is_null()) return 0.0;
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    // An infinite value is refused with the number message rather than returned.
    if (std::isinf(v.get_double())) {
      return Fail(Error::New(ErrorKind::kJSONType,
                             fmt::format("json: cannot unmarshal number into field {} of type float64", name)));
    }
    return v.get_double();
  }
  return Fail(TypeError(v, fmt::format("field {}", name), "float64"));
}

Result<std::string> ReadString(const boost::json::value& v, std::string_view name) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return std::string(v.get_string());
  return Fail(TypeError(v, fmt::format("field {}", name), "string"));
}

Result<bool> ReadBool(const boost::json::value& v, std::string_view name) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.get_bool();
  return Fail(TypeError(v, fmt::format("field {}", name), "bool"));
}

namespace {

template <class T>
Error readField(const Document* doc, const boost::json::object& obj, std::string_view key, T& out,
                Result<T> (*read)(const boost::json::value&, std::string_view)) {
  // A missing key leaves `out` untouched and counts as success.
  auto it = obj.find(key);
  if (it == obj.end()) return Error();
  if (doc != nullptr) {
    // Every earlier value of the key must also read well: {"n":"x","n":1} fails although the last
    // value is a valid number.
    for (const boost::json::value& earlier : doc->Earlier(*it)) {
      if (Result<T> v = read(earlier, key); !v) return std::move(v.error());
    }
  }
  Result<T> v = read(it->value(), key);
  if (!v) return std::move(v.error());
  // Only the last value is stored.
  out = *std::move(v);
  return Error();
}

}  // namespace

Error ReadField(const boost::json::object& obj, std::string_view key, int64_t& out) {
  return readField(nullptr, obj, key, out, ReadInt64);
}
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, int64_t& out) {
  return readField(&doc, obj, key, out, ReadInt64);
}
Error ReadField(const boost::json::object& obj, std::string_view key, double& out) {
  return readField(nullptr, obj, key, out, ReadFloat64);
}
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, double& out) {
  return readField(&doc, obj, key, out, ReadFloat64);
}
Error ReadField(const boost::json::object& obj, std::string_view key, std::string& out) {
  return readField(nullptr, obj, key, out, ReadString);
}
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, std::string& out) {
  return readField(&doc, obj, key, out, ReadString);
}
Error ReadField(const boost::json::object& obj, std::string_view key, bool& out) {
  return readField(nullptr, obj, key, out, ReadBool);
}
Error ReadField(const Document& doc, const boost::json::object& obj, std::string_view key, bool& out) {
  return readField(&doc, obj, key, out, ReadBool);
}

void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style) {
  const bool htmlSafe = style == QuoteStyle::kHTMLSafe;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes, and every byte in the style that is not HTML-safe, are handled one at a time;
    // in that style bytes from 0x80 up are copied unchanged, even when they are not valid UTF-8.
    if (c < 0x80 || !htmlSafe) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(s, i, cp);
    // A length of 0 marks a byte that starts no valid sequence; it alone is replaced, and decoding
    // resumes at the next byte.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped in the HTML-safe style; all other decoded sequences are copied
    // as they stand.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still grow the string.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace varnel::json
