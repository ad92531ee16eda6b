// The configuration API and the configuration page handler.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void configPageHandler(Service& s, http::ResponseWriter& w, http::Request& r);
void configAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);
void testPrintAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
