// The cross-origin preamble of the till-facing routes (receipts, Telegram,
// labels, ping): the three cross-origin headers on every reply, the
// preflight answer and the refusal of a method the route does not serve.
#pragma once

#include <array>
#include <string_view>

#include "http/http.h"

namespace varnel {

// What differs between the routes.
struct CORSRoute {
  std::string_view allowMethods;                 // the Access-Control-Allow-Methods value
  std::array<std::string_view, 3> serves;        // methods the route answers, compared exactly; empty entries unused
  std::string_view methodNotAllowed;             // text of the 405 plain-text error reply
  // Access-Control-Allow-Headers of the preflight reply; empty: "Content-Type".
  std::string_view preflightAllowHeaders = {};
};

// Sets Access-Control-Allow-Origin "*", Access-Control-Allow-Methods and
// Access-Control-Allow-Headers "Content-Type".
void setCORSHeaders(http::ResponseWriter& w, std::string_view allowMethods);

// Sets the cross-origin headers, then answers OPTIONS (200, empty, plus
// Access-Control-Allow-Private-Network "true", and the route's preflight
// Access-Control-Allow-Headers) and any method the route does not serve
// (405 with its text). Returns true when it has answered.
bool answerCORSPreamble(http::ResponseWriter& w, const http::Request& r, const CORSRoute& route);

}  // namespace varnel
