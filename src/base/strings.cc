/*
 * ASCII trimming, case folding and list splitting; results are views into the input.
 */
#include "base/strings.h"

namespace varnel::strings {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Only A to Z fold; bytes of UTF-8 sequences compare unchanged.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // An empty or all-blank input yields an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> SplitList(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // "a, ,b," gives a and b: the blank entry and the empty tail drop; at npos substr takes the rest
  // and the loop ends.
  for (;;) {
    size_t end = s.find(sep);
    if (std::string_view entry = TrimSpace(s.substr(0, end)); !entry.empty()) out.push_back(entry);
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end + 1);
  }
}

}  // namespace varnel::strings
