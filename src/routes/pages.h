// The HTML pages, embedded at build time from web/*.html.
#pragma once

#include <string_view>

namespace varnel {

extern const std::string_view kConfigPage;  // web/config.html
extern const std::string_view kLogPage;     // web/log.html
extern const std::string_view kDenyPage;    // web/deny.html
extern const std::string_view kHistoryPage; // web/history.html

}  // namespace varnel
