#include "base/json.h"

#include <cmath>
#include <limits>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "base/utf8.h"

namespace varnel::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describeChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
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

Result<boost::json::value> DecodeFirst(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return Fail(Error::New(ErrorKind::kEOF, "EOF"));

  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  size_t used = p.write_some(text.data() + start, text.size() - start, ec);
  if (!ec && !p.done()) {
    // A bare number at the very end of the input is complete.
    p.finish(ec);
  }
  if (ec) {
    if (ec == boost::json::error::incomplete || start + used >= text.size()) {
      return Fail(Error::New(ErrorKind::kUnexpectedEOF, "unexpected EOF"));
    }
    size_t at = start + used;
    std::string what = at == start ? "looking for beginning of value" : "in JSON input";
    return Fail(Error::New(ErrorKind::kJSONSyntax,
                           fmt::format("invalid character {} {}", describeChar(text[at]), what)));
  }
  return p.release();
}

Error TypeError(const boost::json::value& v, std::string_view what, std::string_view goType) {
  return Error::New(ErrorKind::kJSONType,
                    fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(v), what, goType));
}

Result<int64_t> ReadInt64(const boost::json::value& v, std::string_view name) {
  if (v.is_null()) return 0;
  if (v.is_int64()) return v.get_int64();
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
Error readField(const boost::json::object& obj, std::string_view key, T& out,
                Result<T> (*read)(const boost::json::value&, std::string_view)) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error();
  Result<T> v = read(it->value(), key);
  if (!v) return std::move(v.error());
  out = *std::move(v);
  return Error();
}

}  // namespace

Error ReadField(const boost::json::object& obj, std::string_view key, int64_t& out) {
  return readField(obj, key, out, ReadInt64);
}
Error ReadField(const boost::json::object& obj, std::string_view key, double& out) {
  return readField(obj, key, out, ReadFloat64);
}
Error ReadField(const boost::json::object& obj, std::string_view key, std::string& out) {
  return readField(obj, key, out, ReadString);
}
Error ReadField(const boost::json::object& obj, std::string_view key, bool& out) {
  return readField(obj, key, out, ReadBool);
}

void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style) {
  const bool htmlSafe = style == QuoteStyle::kHTMLSafe;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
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
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace varnel::json
