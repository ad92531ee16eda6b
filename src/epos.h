// The ePOS-Print printer endpoint.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void ePOSHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
