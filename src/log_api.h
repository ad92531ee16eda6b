// The run-log page and API.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void logPageHandler(Service& s, http::ResponseWriter& w, http::Request& r);
void logAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
