// Writing JSON values compactly: no white space, numbers in their shortest
// form that reads back the same (2.5 stays 2.5), strings as json::Quote
// writes them, object members in their order.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace varnel::json {

// Appends `v` to `out`.
void AppendCompact(std::string& out, const boost::json::value& v);

// The first JSON value of `text` (DecodeFirst's rules and errors), written
// compactly.
Result<std::string> Compact(std::string_view text);

}  // namespace varnel::json
