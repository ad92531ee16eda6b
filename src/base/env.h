// Reading settings from environment variables: text, on/off switches and
// whole numbers, each with the value that applies when the variable is unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/settings.h"

namespace varnel::env {

// The text of `name`, as it stands; unset or empty gives `fallback`.
std::string Text(const char* name, std::string_view fallback = {});

// An on/off word: "on", "1", "true", "yes" are on and "off", "0", "false",
// "no" off, in any case. Anything else, the empty text included, is
// kInvalid ("not on or off").
Result<bool> ParseOnOff(std::string_view value);

// The switch `name`, read with ParseOnOff; unset or empty gives `fallback`.
Result<bool> OnOff(const char* name, bool fallback);

// The whole number `name`, from `min` to `max`; unset gives `fallback`.
// Anything else is kInvalid ("not a whole number from <min> to <max>").
Result<int64_t> WholeNumber(const char* name, int64_t fallback, int64_t min, int64_t max);

// The same for a setting of the table (base/settings.h): a whole number
// within its bounds, unset giving its fallback.
std::string Text(const settings::Setting& s, std::string_view fallback = {});
Result<bool> OnOff(const settings::Setting& s, bool fallback);
Result<int64_t> WholeNumber(const settings::Setting& s);

}  // namespace varnel::env
