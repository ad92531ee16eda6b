// How a process that runs the service ends: on SIGINT or SIGTERM it stops
// the service, and a second signal during that stop hurries it.
#pragma once

#include "service/service.h"

namespace varnel {

// Waits for SIGINT or SIGTERM (signals::BlockStopSignals must have run
// before any thread started), then stops `service`. A second signal while
// the stop waits logs "second stop signal: cutting off requests in
// progress" and cuts off what it waits for (Service::CutOff), so the stop
// ends within about two seconds.
void StopOnSignal(Service& service);

}  // namespace varnel
