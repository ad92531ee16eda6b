/*
 * Serves "/metrics". answerCORSPreamble answers preflights and disallowed methods first, and only
 * then does the handler move to a worker to build the text.
 */
#include "routes/metrics_api.h"

#include <string>

#include "routes/cors.h"
#include "service/metrics.h"
#include "service/service.h"

namespace varnel {
namespace {

constexpr CORSRoute kMetricsCORS{"GET, HEAD, OPTIONS", {"GET", "HEAD"}, "Method not allowed"};

}  // namespace

http::Task metricsHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (answerCORSPreamble(w, r, kMetricsCORS)) co_return;
  // The reply is written from the worker after MetricsText returns.
  co_await r.ToWorker();
  std::string text = s.MetricsText();
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(text);
}

}  // namespace varnel
