// Small text helpers shared across the modules.
#pragma once

#include <string_view>
#include <vector>

namespace varnel::strings {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r). The result points into `s`.
std::string_view TrimSpace(std::string_view s);

// The entries of a `sep`-separated list, each trimmed, empty ones dropped,
// duplicates and order kept. The results point into `s`.
std::vector<std::string_view> SplitList(std::string_view s, char sep = ',');

}  // namespace varnel::strings
