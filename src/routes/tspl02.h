// The order-item label endpoint "/tspl/label02".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "printer/tspl.h"
#include "routes/labels.h"

namespace varnel {

class Service;

// Reads the first JSON value of `body` as a label02List. `null` gives an
// empty list; a wrong type anywhere is an error.
Result<label02List> decodeLabel02List(std::string_view body);

// Handles "/tspl/label02": prints the posted order-item labels on the label
// printer.
http::Task tsplHandler02(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
