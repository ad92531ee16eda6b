// The varnel process: start the service in the working directory, wait for
// SIGINT or SIGTERM, stop.
#include <cstdio>
#include <exception>
#include <string>

#include "base/signals.h"
#include "routes/routes.h"
#include "service/service.h"

int main() {
  try {
    // Block the stop signals before any thread exists, so every thread
    // inherits the mask and the signal reaches the wait below; a signal
    // that arrives during start-up then stops the service cleanly.
    varnel::signals::BlockStopSignals();
    // The service lives until the process ends: background prints and
    // Telegram sends still running after Stop end with the process, and
    // must never find it destroyed.
    static auto* const service = new varnel::Service(varnel::ServiceOptions{.routes = varnel::routes::NewRouter});
    std::string err = service->Start("config.json", "run.log");
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    varnel::signals::WaitForStop();
    service->Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnel: fatal: %s\n", e.what());
    return 1;
  }
}
