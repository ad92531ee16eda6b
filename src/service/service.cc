#include "service/service.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/settings.h"
#include "http/router.h"
#include "http/server.h"
#include "service/jobs.h"
#include "service/listener.h"
#include "service/tls_cert.h"
#include "tgsend/send.h"

namespace varnel {

std::chrono::milliseconds RequestWaitAtStop(const printer::Timings& t) {
  std::chrono::milliseconds testPrint = t.connectTimeout + t.pageDeadline + t.retryPause + t.redialWindow +
                                        t.redialPause + t.connectTimeout + t.pageDeadline;
  std::chrono::milliseconds labels = t.connectTimeout + t.rawDeadline;
  // Slack for what the limits do not cover: name resolution, the handler's
  // own work and the reply.
  return std::max(testPrint, labels) + std::chrono::seconds(30);
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  // Jobs may be handed in before Start: a handler driven on its own runs
  // its jobs on this executor too.
  executor_.Start();
}

Service::~Service() { Stop(); }

Error Service::Go(JobSpec spec, std::function<void()> task) {
  std::string name = spec.name;
  Error err = executor_.Submit(std::move(spec), std::move(task));
  if (!err.ok()) log_.logErrorf("background task not started: task={} err={}", name, err);
  return err;
}

Error Service::Go(std::string name, std::function<void()> task) {
  return Go(JobSpec{.name = std::move(name)}, std::move(task));
}

std::string Service::Start(const std::string& cfgPath, const std::string& lgPath) {
  // A start whose plain listener failed is taken down and made again. Its
  // HTTPS listener is stopped without mu_: its handlers may be waiting for it.
  if (std::optional<Listeners> failed = takeFailedStart()) StopListeners({failed->http.get(), failed->https.get()});
  std::scoped_lock lock(mu_);
  if (listeners_) return "";
  executor_.Start();
  cutOff_ = false;
  config_.SetPath(cfgPath);
  log_.SetPath(lgPath);
  log_.logInfof("config file: {}", cfgPath);
  Result<int64_t> conns = env::WholeNumber(settings::kMaxClientConns);
  if (!conns) {
    log_.logWarnf("ignoring {}={}: {}", settings::kMaxClientConns.name, env::Text(settings::kMaxClientConns),
                  conns.error());
    conns = settings::kMaxClientConns.fallback;
  }
  maxClientConns_ = static_cast<int>(*conns);
  config_.RemoveLeftoverTempFiles();
  history_.OpenFromEnv(cfgPath);
  events_.Start();
  printers_ = loadPrinters();
  // Jobs the last run accepted and did not end; their tasks look printers
  // up once this start has let go of mu_.
  ResumeJobs(*this);
  // Without a route table every path is answered 404.
  std::shared_ptr<const http::Router> router =
      options_.routes ? options_.routes(*this) : std::make_shared<http::Router>();
  metrics_.AddRoutes(router->Patterns());
  // The plain listener announces itself before the HTTPS listener's lines.
  Listeners started;
  const CancelToken requests = started.requests.Token();
  started.http = std::make_shared<Listener>(log_, "HTTP", fmt::format(":{}", options_.listenPort),
                                            options_.listenHost, options_.listenPort, router,
                                            serverOptions(requests));
  if (options_.tls) started.https = startTLS(router, cfgPath, requests);
  listeners_ = std::move(started);
  return "";
}

void Service::Stop() {
  std::optional<Listeners> listeners;
  {
    std::scoped_lock lock(mu_);
    listeners = std::exchange(listeners_, std::nullopt);
    if (!listeners) return;
    stopping_ = listeners;
    if (cutOff_) cutRequests(*listeners);
  }
  // A plain listener that never served has nothing to announce, and the
  // registry it loaded stays.
  bool served = !listeners->http->Failed();
  if (served) log_.logInfof("varnel stopping");
  // Without mu_, which handlers in progress may be waiting for.
  StopListeners({listeners->http.get(), listeners->https.get()});
  // No request runs any more. Every job, the reload among them, ends before
  // the registry goes. Alerts waiting for a retry are dropped first.
  events_.Stop();
  logCutOffs(executor_.Stop(kStopGrace));
  // What the jobs wrote reaches the file now; a job whose end is not
  // written would be printed again at the next start.
  history_.Flush();
  std::scoped_lock lock(mu_);
  stopping_.reset();
  if (served) printers_.reset();
}

void Service::CutOff() {
  {
    std::scoped_lock lock(mu_);
    cutOff_ = true;
    if (stopping_) cutRequests(*stopping_);
  }
  executor_.Hurry();
}

void Service::cutRequests(Listeners& listeners) {
  // Each handler's printer write ends with an error, so it answers the till
  // with its failure reply; the listeners wait a moment for those replies.
  listeners.requests.Cut();
  for (Listener* l : {listeners.http.get(), listeners.https.get()}) {
    if (l != nullptr) l->Hurry(kCutOffReplyWait);
  }
}

std::optional<Service::Listeners> Service::takeFailedStart() {
  std::scoped_lock lock(mu_);
  if (!listeners_ || !listeners_->http->Failed()) return std::nullopt;
  return std::exchange(listeners_, std::nullopt);
}

void Service::logCutOffs(const std::vector<Executor::CutOff>& cut) {
  for (const Executor::CutOff& c : cut) {
    if (!c.printer.empty()) {
      log_.logWarnf("print cut off by stop: printer={} pages_left={}", c.printer, c.left);
    } else {
      log_.logWarnf("background task cut off by stop: task={}", c.name);
    }
  }
}

std::shared_ptr<const printer::PrinterMap> Service::loadPrinters() {
  ConfigFile::Snapshot snap = config_.Read();
  Result<printer::PrinterMap> loaded = printer::LoadPrintersFrom(snap.content);
  std::shared_ptr<const printer::PrinterMap> printers;
  if (loaded) {
    printers = adoptPrinters(std::make_shared<const printer::PrinterMap>(std::move(*loaded)));
  } else {
    config_.resetInvalidConfigFile(loaded.error(), snap.generation);
    log_.logWarnf("load printers failed: {} — 请通过 /config 页面配置打印机", loaded.error());
    printers = std::make_shared<const printer::PrinterMap>();
  }
  for (const auto& entry : *printers) log_.logInfof("printer loaded: {}", entry.first);
  addPrinterMetrics(*printers);
  warnRelayUnusable(*printers);
  return printers;
}

http::ServerOptions Service::serverOptions(const CancelToken& requests) {
  http::ServerOptions o;
  o.handlerCancel = requests;
  o.maxClientConns = maxClientConns_;
  o.logError = [this](std::string_view line) { log_.logErrorf("{}", line); };
  o.logWarn = [this](std::string_view line) { log_.logWarnf("{}", line); };
  if (options_.stallTimeout) o.stallTimeout = *options_.stallTimeout;
  // Requests in progress are answered, however long their printers take.
  o.shutdownWait = RequestWaitAtStop(options_.printerTimings.value_or(printer::Timings{}));
  o.onReply = [this](std::string_view route, int status, std::chrono::nanoseconds elapsed) {
    metrics_.CountRequest(route, status, elapsed);
  };
  return o;
}

void Service::addPrinterMetrics(const printer::PrinterMap& printers) {
  std::vector<std::string> names;
  for (const auto& entry : printers) names.push_back(entry.first);
  metrics_.AddPrinters(names);
}

std::string Service::MetricsText() {
  metrics::ScrapeInput in;
  if (std::shared_ptr<const printer::PrinterMap> printers = Printers()) {
    for (const auto& entry : *printers) in.printers.push_back(entry.first);
  }
  in.states = PrinterStates().All();
  if (std::optional<history::StoreSize> size = history_.Size()) {
    in.historyEntries = size->entries;
    in.historyBytes = size->bytes;
  }
  return metrics_.Expose(in);
}

std::shared_ptr<Listener> Service::startTLS(std::shared_ptr<const http::Router> router, const std::string& cfgPath,
                                            const CancelToken& requests) {
  const TLSSettings& settings = *options_.tls;
  Result<std::optional<TLSListenAddr>> addr = ParseTLSAddr(settings.addr);
  if (!addr) {
    log_.logErrorf("HTTPS listener off: {}", addr.error());
    return nullptr;
  }
  if (!*addr) {
    log_.logInfof("HTTPS listener off: {}={}", kTLSAddrVariable, settings.addr);
    return nullptr;
  }
  const std::string dir = (std::filesystem::path(cfgPath).parent_path() / kTLSFolder).string();
  Result<TLSCertificate> cert = LoadTLSCertificate(settings, dir);
  if (!cert) {
    log_.logErrorf("HTTPS listener off: TLS certificate: {}", cert.error());
    return nullptr;
  }
  if (!cert->madeBecause.empty()) log_.logInfof("TLS certificate made: {} ({})", cert->path, cert->madeBecause);
  log_.logInfof("TLS certificate: {} sha256={} names={}", cert->path, cert->fingerprint,
                fmt::join(cert->names, ","));
  http::ServerOptions o = serverOptions(requests);
  o.tls = http::ServerCertificate{std::move(cert->certPEM), std::move(cert->keyPEM)};
  // The plain listener is not affected when this one fails: it keeps serving.
  return std::make_shared<Listener>(log_, "HTTPS", settings.addr, (*addr)->host, (*addr)->port, std::move(router),
                                    std::move(o));
}

std::optional<uint16_t> Service::WaitListening(std::chrono::milliseconds timeout) {
  std::shared_ptr<Listener> listener;
  {
    std::scoped_lock lock(mu_);
    if (listeners_) listener = listeners_->http;
  }
  return listener ? listener->WaitListening(timeout) : std::nullopt;
}

std::optional<uint16_t> Service::WaitTLSListening(std::chrono::milliseconds timeout) {
  std::shared_ptr<Listener> listener;
  {
    std::scoped_lock lock(mu_);
    if (listeners_) listener = listeners_->https;
  }
  return listener ? listener->WaitListening(timeout) : std::nullopt;
}

std::shared_ptr<printer::EPrinter> Service::LookupPrinter(std::string_view name) {
  std::scoped_lock lock(mu_);
  if (!printers_) return nullptr;
  auto it = printers_->find(name);
  return it == printers_->end() ? nullptr : it->second;
}

std::shared_ptr<const printer::PrinterMap> Service::Printers() {
  std::scoped_lock lock(mu_);
  return printers_;
}

void Service::ReplacePrinters(std::shared_ptr<const printer::PrinterMap> printers) {
  if (printers) {
    printers = adoptPrinters(std::move(printers));
    addPrinterMetrics(*printers);
  }
  {
    std::scoped_lock lock(mu_);
    printers_ = printers;
  }
  if (printers) warnRelayUnusable(*printers);
}

std::shared_ptr<const printer::PrinterMap> Service::adoptPrinters(std::shared_ptr<const printer::PrinterMap> loaded) {
  std::shared_ptr<printer::PrinterMap> adopted;
  for (const auto& [name, p] : *loaded) {
    if (!p) continue;  // an empty slot stays for the ping route to report
    // The service outlives every job and copy it runs: its destructor
    // stops its executor.
    printer::JobHooks hooks{this, name,
                            [this, name](const Error& err) {
                              log_.logErrorf("telegram copy failed: printer={} err={}", name, err);
                            },
                            &events_.Board()};
    std::shared_ptr<printer::EPrinter> ours = p->AdoptedBy(std::move(hooks), options_.printerTimings);
    if (!ours) continue;
    if (!adopted) adopted = std::make_shared<printer::PrinterMap>(*loaded);
    (*adopted)[name] = std::move(ours);
  }
  // A map with nothing to take over is kept as it is.
  if (!adopted) return loaded;
  return adopted;
}

void Service::warnRelayUnusable(const printer::PrinterMap& printers) {
  std::vector<std::string> withChats;
  for (const auto& [name, p] : printers) {
    if (p && !p->TelegramChats().empty()) withChats.push_back(name);
  }
  if (withChats.empty()) return;  // the HTTPS client is not even looked for
  Error err = tgsend::CheckRelay(tgsend::OptionsFromEnvironment());
  if (err.ok()) return;
  for (const std::string& name : withChats) {
    log_.logWarnf("telegram relay unavailable: printer={} err={}", name, err);
  }
}

}  // namespace varnel
