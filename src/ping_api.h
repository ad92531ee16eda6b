// The printer ping endpoint.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void PrinterPingHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
