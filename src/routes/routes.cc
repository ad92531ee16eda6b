#include "routes/routes.h"

#include "routes/config_api.h"
#include "routes/epos.h"
#include "routes/history_api.h"
#include "routes/log_api.h"
#include "routes/ping_api.h"
#include "routes/telegram.h"
#include "routes/tspl01.h"
#include "routes/tspl02.h"

namespace varnel::routes {

std::shared_ptr<http::Router> NewRouter(Service& s) {
  auto router = std::make_shared<http::Router>();
  auto bind = [&s](void (*handler)(Service&, http::ResponseWriter&, http::Request&)) {
    return [&s, handler](http::ResponseWriter& w, http::Request& r) { handler(s, w, r); };
  };
  router->Handle("/ping", bind(PrinterPingHandler));
  router->Handle("/tspl/label01", bind(tsplHandler01));
  router->Handle("/tspl/label02", bind(tsplHandler02));
  router->Handle("/{name}/cgi-bin/epos/service.cgi", bind(ePOSHandler));
  router->Handle("/telegram/{chat_id}/cgi-bin/epos/service.cgi", bind(telegramHandler));
  router->Handle("/config", bind(configPageHandler));
  router->Handle("/api/config", bind(configAPIHandler));
  router->Handle("/api/config/test/{name}", bind(testPrintAPIHandler));
  // The page is a constant: it never blocks, so it is served on the I/O thread.
  router->Handle("/log", bind(logPageHandler), http::RunOn::kInline);
  router->Handle("/api/log", bind(logAPIHandler));
  router->Handle("/history", bind(historyPageHandler));
  router->Handle("/api/history", bind(historyListHandler));
  router->Handle("/api/history/{id}", bind(historyEntryHandler));
  router->Handle("/api/history/{id}/image", bind(historyImageHandler));
  router->Handle("/api/history/{id}/reprint", bind(historyReprintHandler));
  return router;
}

}  // namespace varnel::routes
