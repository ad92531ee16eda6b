#include "service/listener.h"

#include <future>
#include <system_error>
#include <utility>

namespace varnel {
namespace {

// How often Stop looks again for handlers that outlived the server's wait.
constexpr auto kLateHandlerPoll = std::chrono::milliseconds(20);

}  // namespace

Listener::Listener(RunLog& log, std::string proto, std::string shownAddr, std::string host, uint16_t port,
                   std::shared_ptr<const http::Router> router, http::ServerOptions options)
    : log_(log),
      proto_(std::move(proto)),
      server_(std::make_unique<http::Server>(std::move(host), port, std::move(router), std::move(options))) {
  log_.logInfof("{} listening on {}", proto_, shownAddr);
  server_->OnListening([this](uint16_t bound) {
    std::scoped_lock lock(mu_);
    port_ = bound;
    done_ = true;
    changed_.notify_all();
  });
  thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() { Stop(); }

void Listener::serve() {
  Error err = server_->ListenAndServe();
  if (!err.ok()) log_.logErrorf("{} listen failed: {}", proto_, err);
  std::scoped_lock lock(mu_);
  failed_ = !err.ok();
  done_ = true;
  changed_.notify_all();
}

std::optional<uint16_t> Listener::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return done_; });
  return port_;
}

bool Listener::Failed() {
  std::scoped_lock lock(mu_);
  return failed_;
}

void Listener::Stop() {
  if (!thread_.joinable()) return;
  server_->Shutdown();
  if (int left = server_->LiveConnections(); left > 0) {
    log_.logWarnf("requests still running at stop: listener={} count={}", server_->Addr(), left);
    // Their handlers use the server's workers, which go with the server:
    // it is destroyed only once they have finished.
    while (server_->LiveConnections() > 0) std::this_thread::sleep_for(kLateHandlerPoll);
  }
  thread_.join();
  std::scoped_lock lock(mu_);
  port_.reset();
  done_ = true;
  changed_.notify_all();
}

void StopListeners(const std::vector<Listener*>& listeners) {
  // Each waits for its own requests; all but the last wait on threads of
  // their own, joined below.
  std::vector<std::future<void>> others;
  Listener* last = nullptr;
  for (Listener* l : listeners) {
    if (l == nullptr) continue;
    if (last != nullptr) {
      try {
        others.push_back(std::async(std::launch::async, [last] { last->Stop(); }));
      } catch (const std::system_error&) {
        last->Stop();  // no thread to be had: one after the other
      }
    }
    last = l;
  }
  if (last != nullptr) last->Stop();
  for (std::future<void>& f : others) f.get();
}

}  // namespace varnel
