/*
 * Serves "/ping". After the cross-origin preamble, the handler takes a snapshot of the printer
 * registry and walks it with pingPrinters. It answers "pong" on success, or 503 with the first
 * error's message otherwise. Addresses are trimmed and each distinct one is dialled once, in map
 * order.
 */
#include "routes/ping_api.h"

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "routes/cors.h"
#include "service/service.h"

namespace varnel {

namespace {

constexpr CORSRoute kPingCORS{"GET, POST, HEAD, OPTIONS", {"GET", "HEAD", "POST"}, "Method not allowed"};

}  // namespace

void writePingHeaders(http::ResponseWriter& w) { setCORSHeaders(w, kPingCORS.allowMethods); }

void writePingResponse(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("pong");
}

Error pingRegisteredPrinters(Service& s) { return pingPrinters(s.Printers()); }

Error pingPrinters(const std::shared_ptr<const printer::PrinterMap>& printers) {
  // A missing map and an empty one both fail, so "/ping" answers 503 while no printer is
  // configured.
  if (!printers || printers->empty()) return Error::New("no printers configured");
  std::set<std::string, std::less<>> pinged;
  for (const auto& [name, p] : *printers) {
    if (!p) return Error::New(fmt::format("printer {} is nil", name));
    std::string addr(strings::TrimSpace(p->Address()));
    if (addr.empty()) return Error::New(fmt::format("printer {} has empty address", name));
    if (!pinged.insert(addr).second) continue;
    if (Error err = p->Ping(); !err.ok()) {
      // The wrapped error names the printer and its trimmed address; it becomes the 503 body.
      return Error::Wrap(fmt::format("printer ping failed: {} ({})", name, addr), std::move(err));
    }
  }
  return Error();
}

http::Task PrinterPingHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  if (answerCORSPreamble(w, r, kPingCORS)) co_return;
  // A snapshot of the registry: a reload may swap the map while we walk.
  // An empty one is answered at once; pinging dials, so it runs on a worker.
  std::shared_ptr<const printer::PrinterMap> printers = s.Printers();
  if (printers && !printers->empty()) co_await r.ToWorker();
  if (Error err = pingPrinters(printers); !err.ok()) {
    // The error text is sent as the reply body, so the caller sees which printer failed.
    http::Error(w, err.message(), 503);
    co_return;
  }
  writePingResponse(w);
}

}  // namespace varnel
