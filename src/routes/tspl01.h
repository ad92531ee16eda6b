// The price label endpoint "/tspl/label01".
#pragma once

#include <cstddef>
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

// Reads the first JSON value of `body` as a label01List. `null` gives an
// empty list; a wrong type anywhere is an error.
Result<label01List> decodeLabel01List(std::string_view body);

// Handles "/tspl/label01": prints the posted price labels on the label printer.
http::Task tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
