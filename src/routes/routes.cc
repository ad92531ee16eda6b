/*
 * Builds the service's router by binding each route's handler to the one Service. It uses two
 * adapters. bind wraps coroutine handlers and returns their http::Task to the router. bindInline
 * wraps plain void handlers, which run to completion inside the call. Both adapters capture the
 * Service by reference, so the router must not outlive it.
 */
#include "routes/routes.h"

#include "routes/config_api.h"
#include "routes/epos.h"
#include "routes/history_api.h"
#include "routes/log_api.h"
#include "routes/metrics_api.h"
#include "routes/ping_api.h"
#include "routes/status_api.h"
#include "routes/telegram.h"
#include "routes/tspl01.h"
#include "routes/tspl02.h"

namespace varnel::routes {

std::shared_ptr<http::Router> NewRouter(Service& s) {
  auto router = std::make_shared<http::Router>();
  // Every handler starts on the I/O thread. The till routes and the
  // configuration API move themselves to a worker before they block; the
  // others never block and run to their end there.
  auto bind = [&s](http::Task (*handler)(Service&, http::ResponseWriter&, http::Request&)) {
    // The handler pointer is captured by value and the Service by reference; the lambda owns
    // nothing.
    return [&s, handler](http::ResponseWriter& w, http::Request& r) { return handler(s, w, r); };
  };
  auto bindInline = [&s](void (*handler)(Service&, http::ResponseWriter&, http::Request&)) {
    // The lambda returns void, so Handle takes this shape as well as bind's Task-returning one.
    return [&s, handler](http::ResponseWriter& w, http::Request& r) { handler(s, w, r); };
  };
  router->Handle("/ping", bind(PrinterPingHandler));
  router->Handle("/tspl/label01", bind(tsplHandler01));
  router->Handle("/tspl/label02", bind(tsplHandler02));
  // "{name}" and "{chat_id}" are path parameters; the Telegram handler reads its own with
  // PathValue("chat_id").
  router->Handle("/{name}/cgi-bin/epos/service.cgi", bind(ePOSHandler));
  router->Handle("/telegram/{chat_id}/cgi-bin/epos/service.cgi", bind(telegramHandler));
  router->Handle("/config", bindInline(configPageHandler));
  router->Handle("/api/config", bind(configAPIHandler));
  router->Handle("/api/config/test/{name}", bind(testPrintAPIHandler));
  router->Handle("/log", bindInline(logPageHandler));
  router->Handle("/api/log", bindInline(logAPIHandler));
  router->Handle("/history", bindInline(historyPageHandler));
  router->Handle("/api/history", bind(historyListHandler));
  router->Handle("/api/history/{id}", bind(historyEntryHandler));
  router->Handle("/api/history/{id}/image", bind(historyImageHandler));
  router->Handle("/api/history/{id}/reprint", bind(historyReprintHandler));
  router->Handle("/api/status", bindInline(statusAPIHandler));
  router->Handle("/metrics", bind(metricsHandler));
  return router;
}

}  // namespace varnel::routes
