// The order-item label endpoint.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void tsplHandler02(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
