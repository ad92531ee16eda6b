// The price label endpoint.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
