// Process signals for the entry point.
#pragma once

namespace varnel::signals {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts afterwards, so that WaitForStop receives them.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; returns its number.
int WaitForStop();

}  // namespace varnel::signals
