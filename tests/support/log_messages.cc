/*
 * Splits text at each newline and strips a leading "[...] " stamp; a final newline adds no empty
 * entry, but blank lines inside become empty strings.
 */
#include "support/log_messages.h"

namespace varnel::testsupport {

std::vector<std::string> LogMessages(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t at = line.starts_with('[') ? line.find("] ") : std::string_view::npos;
    out.emplace_back(at == std::string_view::npos ? line : line.substr(at + 2));
  }
  return out;
}

}  // namespace varnel::testsupport
