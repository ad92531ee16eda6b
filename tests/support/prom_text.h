// A Prometheus text exposition read back by tests: every sample by its
// series, so a test can check the value a counter, gauge or bucket holds.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnel::testsupport {

// Sample values by series, the series written as Series writes it.
using Samples = std::map<std::string, double>;

// The series `name` with `labels`, sorted by label name:
// Series("x_total", {{"b", "2"}, {"a", "1"}}) is x_total{a="1",b="2"}.
std::string Series(std::string_view name, std::vector<std::pair<std::string, std::string>> labels = {});

// Reads every sample of `text`; comment and blank lines are passed over.
// kInvalid for a line that is not a sample (a label without a quoted value,
// a value that is not a number, a series given twice).
Result<Samples> ParseExposition(std::string_view text);

}  // namespace varnel::testsupport
