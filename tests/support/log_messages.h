// The run log as tests read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testsupport {

// The messages of a run log's text, one a line, without their time stamps:
// "[01-02 15:04:05] INFO: x" gives "INFO: x". A line without a stamp is kept
// whole.
std::vector<std::string> LogMessages(std::string_view text);

// How often `needle` stands in `text` (a run log, say), overlaps counted.
inline size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace varnel::testsupport
