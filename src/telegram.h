// The ePOS-Print Telegram endpoint.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

void telegramHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
