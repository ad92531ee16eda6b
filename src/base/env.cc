/*
 * Reads environment variables with std::getenv and turns them into text, on/off values or bounded
 * whole numbers. The Setting overloads pass a table entry's name, and for whole numbers its
 * fallback and bounds, to the same readers.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"

namespace varnel::env {

std::string Text(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty text counts as unset here and in OnOff.
  return std::string(v != nullptr && *v != '\0' ? std::string_view(v) : fallback);
}

Result<bool> ParseOnOff(std::string_view value) {
  // The on words are tried before the off words; the two lists share no word, so the order never
  // changes a result.
  for (std::string_view on : {"on", "1", "true", "yes"}) {
    if (strings::EqualFold(value, on)) return true;
  }
  for (std::string_view off : {"off", "0", "false", "no"}) {
    if (strings::EqualFold(value, off)) return false;
  }
  return Fail(Error::New(ErrorKind::kInvalid, "not on or off"));
}

Result<bool> OnOff(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return ParseOnOff(v);
}

Result<int64_t> WholeNumber(const char* name, int64_t fallback, int64_t min, int64_t max) {
  const char* v = std::getenv(name);
  // Only an unset variable gives the fallback; an empty one reaches the text.empty() test below
  // and fails.
  if (v == nullptr) return fallback;
  std::string_view text(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // from_chars takes no sign '+', no spaces and nothing after the digits, so "+5", " 5" and "12x"
  // all fail, as does "11" with max 10; a number beyond int64 fails with result_out_of_range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return Fail(Error::New(ErrorKind::kInvalid, fmt::format("not a whole number from {} to {}", min, max)));
  }
  return n;
}

std::string Text(const settings::Setting& s, std::string_view fallback) { return Text(s.name, fallback); }

Result<bool> OnOff(const settings::Setting& s, bool fallback) { return OnOff(s.name, fallback); }

Result<int64_t> WholeNumber(const settings::Setting& s) { return WholeNumber(s.name, s.fallback, s.min, s.max); }

}  // namespace varnel::env
