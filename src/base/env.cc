#include "base/env.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnel::env {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<bool> OnOff(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::string value = lowerASCII(v);
  if (value == "on" || value == "1" || value == "true" || value == "yes") return true;
  if (value == "off" || value == "0" || value == "false" || value == "no") return false;
  return Fail(Error::New(ErrorKind::kInvalid, "not on or off"));
}

Result<int64_t> WholeNumber(const char* name, int64_t fallback, int64_t min, int64_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string_view text(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return Fail(Error::New(ErrorKind::kInvalid, fmt::format("not a whole number from {} to {}", min, max)));
  }
  return n;
}

}  // namespace varnel::env
