/*
 * Writes a decoded JSON value as text with no white space, recursing through arrays and object
 * members in their stored order, with strings and keys escaped by AppendQuoted's HTML-safe style.
 * Compact runs DecodeFirst and then AppendCompact, so it has DecodeFirst's errors and ignores text
 * after the first value.
 */
#include "base/json_writer.h"

#include <charconv>
#include <utility>

#include "base/json.h"

namespace varnel::json {

void AppendCompact(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: {
      char buf[32];
      // Without a format argument, to_chars writes the shortest text that reads back as the same
      // double, so 2.5 becomes "2.5".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      out.append(buf, ec == std::errc() ? end : buf);
      break;
    }
    case boost::json::kind::string: AppendQuoted(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const boost::json::value& e : v.get_array()) {
        // exchange returns the old flag, so a comma goes before every element except the first:
        // [1,2].
        if (!std::exchange(first, false)) out += ',';
        AppendCompact(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!std::exchange(first, false)) out += ',';
        AppendQuoted(out, member.key());
        out += ':';
        AppendCompact(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

Result<std::string> Compact(std::string_view text) {
  Result<boost::json::value> v = DecodeFirst(text);
  // The decoding error is passed on unchanged, for example "EOF" for blank input.
  if (!v) return Fail(v.error());
  std::string out;
  AppendCompact(out, *v);
  return out;
}

}  // namespace varnel::json
