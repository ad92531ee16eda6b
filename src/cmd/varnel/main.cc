// The varnel process: start the service in the working directory, wait for
// SIGINT or SIGTERM, stop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/memory.h"
#include "base/signals.h"
#include "routes/routes.h"
#include "service/service.h"

int main(int, char** argv) {
  try {
    varnel::memory::EnsureTunables(argv);
    varnel::memory::LimitArenas();
    // Block the stop signals before any thread exists, so every thread
    // inherits the mask and the signal reaches the wait below; a signal
    // that arrives during start-up then stops the service cleanly.
    varnel::signals::BlockStopSignals();
    varnel::memory::StartTrimmer(std::chrono::seconds(5));
    varnel::Service service(varnel::ServiceOptions{.routes = varnel::routes::NewRouter});
    std::string err = service.Start("config.json", "run.log");
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    varnel::signals::WaitForStop();
    service.Stop();  // waits a bounded time for background tasks
    if (!service.RunningTasks().empty()) {
      // What Stop could not wait for (logged there) ends with the process;
      // the service it uses is left alone rather than destroyed under it.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnel: fatal: %s\n", e.what());
    return 1;
  }
}
