// Small text helpers shared across the modules.
#pragma once

#include <string_view>
#include <vector>

namespace varnel::strings {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r). The result points into `s`.
std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` begins with `prefix`, compared as EqualFold does.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// The entries of a `sep`-separated list, each trimmed, empty ones dropped,
// duplicates and order kept. The results point into `s`.
std::vector<std::string_view> SplitList(std::string_view s, char sep = ',');

}  // namespace varnel::strings
