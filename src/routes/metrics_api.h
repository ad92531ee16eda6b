// The metrics route "/metrics": the service's metrics in the Prometheus text
// format (service/metrics.h). Open to every client, like "/api/status",
// with the same cross-origin headers on every reply.
#pragma once

#include "http/http.h"

namespace varnel {

class Service;

// GET and HEAD: 200 with the exposition, Content-Type
// "text/plain; version=0.0.4; charset=utf-8". OPTIONS: the preflight.
// Anything else: 405 "Method not allowed". Reads /proc and takes the
// history's lock, so it moves to a worker first.
http::Task metricsHandler(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
