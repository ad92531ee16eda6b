#include "service/stop_on_signal.h"

#include <optional>
#include <system_error>
#include <utility>

#include "base/signals.h"

namespace varnel {

void StopOnSignal(Service& service) {
  signals::WaitForStop();
  std::optional<signals::StopSignalWatch> watch;
  try {
    // Called on the watch's one thread only.
    watch.emplace([&service, seen = false](int) mutable {
      if (std::exchange(seen, true)) return;  // once is enough
      service.Log().logWarnf("second stop signal: cutting off requests in progress");
      service.CutOff();
    });
  } catch (const std::system_error& e) {
    // Without the thread the stop still ends, only not hurried.
    service.Log().logWarnf("second stop signal will not be heard: {}", e.what());
  }
  service.Stop();
}

}  // namespace varnel
