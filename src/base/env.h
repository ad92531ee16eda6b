// Reading settings from environment variables: on/off switches and whole
// numbers, each with the value that applies when the variable is unset.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace varnel::env {

// The switch `name`: "on", "1", "true", "yes" are on and "off", "0",
// "false", "no" off, in any case; unset or empty gives `fallback`.
// Anything else is kInvalid ("not on or off").
Result<bool> OnOff(const char* name, bool fallback);

// The whole number `name`, from `min` to `max`; unset gives `fallback`.
// Anything else is kInvalid ("not a whole number from <min> to <max>").
Result<int64_t> WholeNumber(const char* name, int64_t fallback, int64_t min, int64_t max);

}  // namespace varnel::env
