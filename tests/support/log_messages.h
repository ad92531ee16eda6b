// The run log as tests read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::testsupport {

// The messages of a run log's text, one a line, without their time stamps:
// "[01-02 15:04:05] INFO: x" gives "INFO: x". A line without a stamp is kept
// whole.
std::vector<std::string> LogMessages(std::string_view text);

}  // namespace varnel::testsupport
