#include "service/service.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "http/router.h"
#include "http/server.h"
#include "printer/tcp_printer.h"
#include "service/tls_cert.h"
#include "tgsend/send.h"

namespace varnel {

// Stop's wait must cover a whole Telegram send.
static_assert(kStopTaskWait > tgsend::kSendTimeLimit);

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

Service::~Service() {
  Stop();
  std::thread finished;
  {
    std::scoped_lock lock(listenMu_);
    finished = std::move(serverThread_);
  }
  if (finished.joinable()) finished.join();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_.empty(); });
}

Error Service::Go(std::string name, std::function<void()> task) {
  uint64_t id;
  {
    std::scoped_lock lock(tasksMu_);
    id = ++lastTask_;
    tasks_.emplace(id, name);
  }
  try {
    // Tracked by tasks_ rather than joined: Stop may have to give up
    // waiting for a task, and a joinable thread cannot be let go of.
    std::thread([this, id, task = std::move(task)]() mutable { runTask(id, task); }).detach();
  } catch (const std::exception& e) {  // std::system_error, or no memory for the thread's state
    finishTask(id);
    Error err = Error::New(fmt::format("start thread failed: {}", e.what()));
    log_.logErrorf("background task not started: task={} err={}", name, err);
    return err;
  }
  return Error();
}

void Service::runTask(uint64_t id, std::function<void()>& task) {
  std::string failure;
  try {
    task();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    try {
      log_.logErrorf("background task failed: task={} err={}", taskName(id), failure);
    } catch (...) {
      // Nothing is left to tell; the task still ends alone.
    }
  }
  task = nullptr;  // release what the task held before it counts as ended
  finishTask(id);
}

void Service::finishTask(uint64_t id) {
  // Notified under the lock: the destructor may return, and destroy the
  // condition variable, as soon as it can see the task gone.
  std::scoped_lock lock(tasksMu_);
  tasks_.erase(id);
  tasksCv_.notify_all();
}

std::string Service::taskName(uint64_t id) {
  std::scoped_lock lock(tasksMu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? std::string() : it->second;
}

std::vector<std::string> Service::RunningTasks() {
  std::scoped_lock lock(tasksMu_);
  std::vector<std::string> names;
  for (const auto& entry : tasks_) names.push_back(entry.second);
  return names;
}

void Service::waitForTasks(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(tasksMu_);
    if (tasksCv_.wait_for(lock, bound, [&] { return tasks_.empty(); })) return;
  }
  std::vector<std::string> left = RunningTasks();
  if (left.empty()) return;
  log_.logWarnf("background tasks still running at stop: waited={}ms count={} tasks=[{}]", bound.count(),
                left.size(), fmt::join(left, ", "));
}

std::string Service::Start(const std::string& cfgPath, const std::string& lgPath) {
  {
    // An HTTPS listener left from a start whose plain listener failed goes
    // too: everything starts again. Stopped without mu_, which its
    // handlers may be waiting for.
    std::shared_ptr<http::Server> oldTLS;
    {
      std::scoped_lock lock(mu_);
      if (server_ && !listenFailed()) return "";
      oldTLS = std::move(tlsServer_);
    }
    stopTLS(std::move(oldTLS));
  }
  std::scoped_lock lock(mu_);
  if (server_ && !listenFailed()) return "";
  std::thread previous;
  {
    std::scoped_lock listenLock(listenMu_);
    previous = std::move(serverThread_);
  }
  // A server task that failed to listen has ended or is about to; it takes
  // no lock of ours, so joining here cannot deadlock.
  if (previous.joinable()) previous.join();
  server_.reset();
  stopped_ = false;

  config_.SetPath(cfgPath);
  log_.SetPath(lgPath);
  log_.logInfof("config file: {}", cfgPath);
  config_.RemoveLeftoverTempFiles();
  history_.OpenFromEnv(cfgPath);
  events_.Start();

  ConfigFile::Snapshot snap = config_.Read();
  Result<printer::PrinterMap> loaded = printer::LoadPrintersFrom(snap.content);
  if (loaded) {
    printers_ = adoptPrinters(std::make_shared<const printer::PrinterMap>(std::move(*loaded)));
  } else {
    config_.resetInvalidConfigFile(loaded.error(), snap.generation);
    log_.logWarnf("load printers failed: {} — 请通过 /config 页面配置打印机", loaded.error());
    printers_ = std::make_shared<const printer::PrinterMap>();
  }
  for (const auto& entry : *printers_) log_.logInfof("printer loaded: {}", entry.first);
  warnRelayUnusable(*printers_);

  // Without a route table every path is answered 404.
  std::shared_ptr<const http::Router> router =
      options_.routes ? options_.routes(*this) : std::make_shared<http::Router>();
  auto server = std::make_shared<http::Server>(options_.listenHost, options_.listenPort, router, serverOptions());
  if (options_.tls) startTLS(router, cfgPath);
  server_ = server;
  std::scoped_lock listenLock(listenMu_);
  boundPort_.reset();
  listenDone_ = false;
  listenFailed_ = false;
  serverThread_ = std::thread([this, server] { serve(server); });
  return "";
}

void Service::serve(std::shared_ptr<http::Server> server) {
  log_.logInfof("HTTP listening on :{}", options_.listenPort);
  server->OnListening([this](uint16_t port) {
    std::scoped_lock lock(listenMu_);
    boundPort_ = port;
    listenDone_ = true;
    listenCv_.notify_all();
  });
  Error err = server->ListenAndServe();
  if (err.ok()) return;  // shut down by Stop
  log_.logErrorf("HTTP listen failed: {}", err);
  std::scoped_lock lock(listenMu_);
  listenFailed_ = true;
  listenDone_ = true;
  listenCv_.notify_all();
}

http::ServerOptions Service::serverOptions() {
  http::ServerOptions o;
  o.logError = [this](std::string_view line) { log_.logErrorf("{}", line); };
  o.logWarn = [this](std::string_view line) { log_.logWarnf("{}", line); };
  if (options_.stallTimeout) o.stallTimeout = *options_.stallTimeout;
  return o;
}

void Service::startTLS(std::shared_ptr<const http::Router> router, const std::string& cfgPath) {
  const TLSSettings& settings = *options_.tls;
  Result<std::optional<TLSListenAddr>> addr = ParseTLSAddr(settings.addr);
  if (!addr) {
    log_.logErrorf("HTTPS listener off: {}", addr.error());
    return;
  }
  if (!*addr) {
    log_.logInfof("HTTPS listener off: {}={}", kTLSAddrVariable, settings.addr);
    return;
  }
  const std::string dir = (std::filesystem::path(cfgPath).parent_path() / kTLSFolder).string();
  Result<TLSCertificate> cert = LoadTLSCertificate(settings, dir);
  if (!cert) {
    log_.logErrorf("HTTPS listener off: TLS certificate: {}", cert.error());
    return;
  }
  if (!cert->madeBecause.empty()) log_.logInfof("TLS certificate made: {} ({})", cert->path, cert->madeBecause);
  log_.logInfof("TLS certificate: {} sha256={} names={}", cert->path, cert->fingerprint,
                fmt::join(cert->names, ","));
  http::ServerOptions o = serverOptions();
  o.tls = http::ServerCertificate{std::move(cert->certPEM), std::move(cert->keyPEM)};
  auto server = std::make_shared<http::Server>((*addr)->host, (*addr)->port, std::move(router), std::move(o));
  tlsServer_ = server;
  std::scoped_lock listenLock(listenMu_);
  tlsPort_.reset();
  tlsDone_ = false;
  tlsThread_ = std::thread([this, server, shown = settings.addr] { serveTLS(server, shown); });
}

void Service::serveTLS(std::shared_ptr<http::Server> server, std::string shownAddr) {
  log_.logInfof("HTTPS listening on {}", shownAddr);
  server->OnListening([this](uint16_t port) {
    std::scoped_lock lock(listenMu_);
    tlsPort_ = port;
    tlsDone_ = true;
    listenCv_.notify_all();
  });
  Error err = server->ListenAndServe();
  // The plain listener is not affected: it keeps serving.
  if (!err.ok()) log_.logErrorf("HTTPS listen failed: {}", err);
  std::scoped_lock lock(listenMu_);
  tlsDone_ = true;
  listenCv_.notify_all();
}

void Service::noteUnfinished(const http::Server& server) {
  int left = server.LiveConnections();
  if (left == 0) return;
  unfinishedRequests_ += left;
  log_.logWarnf("requests still running at stop: listener={} count={}", server.Addr(), left);
}

void Service::stopTLS(std::shared_ptr<http::Server> server) {
  if (server) {
    server->Shutdown();
    noteUnfinished(*server);
  }
  std::thread finished;
  {
    std::scoped_lock lock(listenMu_);
    finished = std::move(tlsThread_);
    tlsPort_.reset();
    tlsDone_ = true;
    listenCv_.notify_all();
  }
  if (finished.joinable()) finished.join();
}

std::optional<uint16_t> Service::WaitTLSListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listenMu_);
  listenCv_.wait_for(lock, timeout, [&] { return tlsDone_; });
  return tlsPort_;
}

bool Service::listenFailed() {
  std::scoped_lock lock(listenMu_);
  return listenFailed_;
}

void Service::Stop() {
  std::shared_ptr<http::Server> server;
  std::shared_ptr<http::Server> tlsServer;
  uint64_t stopGeneration = 0;
  {
    std::scoped_lock lock(mu_);
    tlsServer = std::move(tlsServer_);
    if (server_ && !listenFailed()) {
      log_.logInfof("varnel stopping");
      server = std::move(server_);
      stopGeneration = ++stopCount_;
      stopped_ = true;
    } else {
      // The plain server never served: nothing to stop and nothing to log.
      server_.reset();
    }
  }
  if (!server) {
    stopTLS(std::move(tlsServer));
    return;
  }
  // Wait for requests in progress without holding mu_: a handler may be
  // waiting for it. Both listeners wind down at once.
  std::thread tlsStop;
  if (tlsServer) tlsStop = std::thread([this, tlsServer = std::move(tlsServer)]() mutable { stopTLS(std::move(tlsServer)); });
  server->Shutdown();
  noteUnfinished(*server);
  if (tlsStop.joinable()) tlsStop.join();
  std::thread finished;
  {
    std::scoped_lock lock(listenMu_);
    finished = std::move(serverThread_);
    listenDone_ = true;
    boundPort_.reset();
    listenCv_.notify_all();
  }
  if (finished.joinable()) finished.join();
  // No request runs any more, so no new task can start except from tasks
  // already running (a copy starting its sends), which the count covers.
  // Without mu_: tasks take it (the reload, registry look-ups).
  events_.Stop();
  waitForTasks(options_.stopTaskWait);
  std::scoped_lock lock(mu_);
  if (stopCount_ == stopGeneration && !server_) printers_.reset();
}

std::optional<uint16_t> Service::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listenMu_);
  listenCv_.wait_for(lock, timeout, [&] { return listenDone_; });
  return boundPort_;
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
  if (printers) printers = adoptPrinters(std::move(printers));
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return;  // a reload that outlived Stop
    printers_ = printers;
  }
  if (printers) warnRelayUnusable(*printers);
}

std::shared_ptr<const printer::PrinterMap> Service::adoptPrinters(std::shared_ptr<const printer::PrinterMap> loaded) {
  auto ours = [this](const std::shared_ptr<printer::EPrinter>& p) {
    auto tcp = std::dynamic_pointer_cast<printer::TCPPrinter>(p);
    return !tcp || tcp->hooks().tasks == this;
  };
  // A map with nothing to take over is kept as it is.
  if (std::all_of(loaded->begin(), loaded->end(), [&](const auto& entry) { return ours(entry.second); })) {
    return loaded;
  }
  auto adopted = std::make_shared<printer::PrinterMap>(*loaded);
  for (auto& [name, p] : *adopted) {
    if (ours(p)) continue;
    auto tcp = std::static_pointer_cast<printer::TCPPrinter>(p);
    // The service outlives every job and copy it runs: its destructor
    // waits for its tasks.
    p = tcp->WithJobHooks({this, name,
                           [this, name](const Error& err) {
                             log_.logErrorf("telegram copy failed: printer={} err={}", name, err);
                           },
                           &events_.Board()});
  }
  return adopted;
}

void Service::warnRelayUnusable(const printer::PrinterMap& printers) {
  std::vector<std::string> withChats;
  for (const auto& [name, p] : printers) {
    auto tcp = std::dynamic_pointer_cast<printer::TCPPrinter>(p);
    if (tcp && !strings::TrimSpace(tcp->fields().TelegramChatID).empty()) withChats.push_back(name);
  }
  if (withChats.empty()) return;  // the HTTPS client is not even looked for
  Error err = tgsend::CheckRelay(tgsend::OptionsFromEnvironment());
  if (err.ok()) return;
  for (const std::string& name : withChats) {
    log_.logWarnf("telegram relay unavailable: printer={} err={}", name, err);
  }
}

}  // namespace varnel
