#include "base/signals.h"

#include <csignal>

#include <pthread.h>

namespace varnel::signals {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStop() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

StopSignalWatch::StopSignalWatch(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)), thread_([this] {
        for (;;) {
          int sig = WaitForStop();
          if (ending_.load()) return;
          onSignal_(sig);
        }
      }) {}

StopSignalWatch::~StopSignalWatch() {
  ending_.store(true);
  // A signal sent to the thread itself ends its wait; it is not taken for
  // one from outside, since the flag is set first.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace varnel::signals
