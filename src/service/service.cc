#include "service/service.h"

#include "http/router.h"
#include "http/server.h"

namespace varnel {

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
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

void Service::Go(std::function<void()> task) {
  {
    std::scoped_lock lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // release what the task held before the count drops
    std::scoped_lock lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  }).detach();
}

std::string Service::Start(const std::string& cfgPath, const std::string& lgPath) {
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

  config_.SetPath(cfgPath);
  log_.SetPath(lgPath);
  log_.logInfof("config file: {}", cfgPath);
  history_.OpenFromEnv(cfgPath);

  ConfigFile::Snapshot snap = config_.Read();
  Result<printer::PrinterMap> loaded = printer::LoadPrintersFrom(snap.content);
  if (loaded) {
    printers_ = std::make_shared<const printer::PrinterMap>(std::move(*loaded));
  } else {
    config_.resetInvalidConfigFile(loaded.error(), snap.generation);
    log_.logWarnf("load printers failed: {} — 请通过 /config 页面配置打印机", loaded.error());
    printers_ = std::make_shared<const printer::PrinterMap>();
  }
  for (const auto& entry : *printers_) log_.logInfof("printer loaded: {}", entry.first);

  // Without a route table every path is answered 404.
  auto router = options_.routes ? options_.routes(*this) : std::make_shared<http::Router>();
  auto server = std::make_shared<http::Server>(options_.listenHost, options_.listenPort, std::move(router));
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

bool Service::listenFailed() {
  std::scoped_lock lock(listenMu_);
  return listenFailed_;
}

void Service::Stop() {
  std::shared_ptr<http::Server> server;
  uint64_t stopGeneration;
  {
    std::scoped_lock lock(mu_);
    if (!server_) return;
    if (listenFailed()) {
      // The server never served: nothing to stop and nothing to log.
      server_.reset();
      return;
    }
    log_.logInfof("varnel stopping");
    server = std::move(server_);
    stopGeneration = ++stopCount_;
  }
  // Wait for requests in progress without holding mu_: a handler may be
  // waiting for it.
  server->Shutdown();
  std::thread finished;
  {
    std::scoped_lock lock(listenMu_);
    finished = std::move(serverThread_);
    listenDone_ = true;
    boundPort_.reset();
    listenCv_.notify_all();
  }
  if (finished.joinable()) finished.join();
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
  std::scoped_lock lock(mu_);
  printers_ = std::move(printers);
}

}  // namespace varnel
