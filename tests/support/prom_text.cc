/*
 * Builds canonical series keys from a metric name and its labels, and reads a Prometheus text
 * exposition into a map from those keys to sample values. ParseExposition walks the text line by
 * line. It takes the name up to the first brace or space and unescapes each quoted label value. It
 * then hands name and labels to Series, so a key a test builds with Series matches the parsed one
 * whatever order the labels came in. Values go through number, which accepts the spelled-out +Inf,
 * -Inf and NaN as well as whatever strtod reads in full.
 */
#include "support/prom_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace varnel::testsupport {
namespace {

// Puts a backslash before each backslash or double quote and writes a newline as the two
// characters \n. A value a"b therefore becomes "a\"b", quotes included.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Parses the whole text or fails. strtod must stop exactly at the end, so "12abc" or a trailing
// space gives kInvalid. The empty check is needed because strtod converts nothing there and leaves
// end at the start, which would equal the end of an empty string.
Result<double> number(std::string_view text) {
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) return Fail(Error::New(ErrorKind::kInvalid, "not a number: " + s));
  return v;
}

}  // namespace

std::string Series(std::string_view name, std::vector<std::pair<std::string, std::string>> labels) {
  // Sorting by label name, then value, makes the key independent of the order the labels were
  // given in. A name without labels stays bare, with no braces.
  std::sort(labels.begin(), labels.end());
  std::string out(name);
  if (labels.empty()) return out;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first + "=" + quoted(labels[i].second);
  }
  return out + "}";
}

Result<Samples> ParseExposition(std::string_view text) {
  Samples out;
  size_t lineNo = 0;
  // Each pass moves at past the next newline. A last line without one runs to the end of the text,
  // and a trailing newline adds no empty line because the loop stops at text.size().
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](std::string_view why) {
      return Fail(Error::New(ErrorKind::kInvalid, fmt::format("line {}: {}: {}", lineNo, why, line)));
    };
    // The name ends at the first brace or space, so a line with neither, or one that starts with
    // either, has no usable name.
    size_t nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string_view::npos || nameEnd == 0) return bad("no name");
    std::string name(line.substr(0, nameEnd));
    std::vector<std::pair<std::string, std::string>> labels;
    size_t i = nameEnd;
    if (line[i] == '{') {
      ++i;
      // Each pass reads key="value" and then an optional comma. A backslash takes the next
      // character literally, except n, which becomes a newline; this undoes quoted.
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return bad("label");
        std::string key(line.substr(i, eq - i));
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) return bad("unterminated label value");
        labels.emplace_back(std::move(key), std::move(value));
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return bad("unterminated labels");
      ++i;
    }
    // Exactly one space must follow the name or the closing brace. The value then runs up to the
    // next space, so anything after it is not parsed.
    if (i >= line.size() || line[i] != ' ') return bad("no value");
    std::string_view rest = line.substr(i + 1);
    // A timestamp may follow the value.
    Result<double> value = number(rest.substr(0, rest.find(' ')));
    if (!value) return bad(value.error().message());
    // Keys come from Series, so a later line with the same labels in another order is the same
    // series and is refused.
    if (!out.emplace(Series(name, std::move(labels)), *value).second) return bad("series given twice");
  }
  return out;
}

}  // namespace varnel::testsupport
