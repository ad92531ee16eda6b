// Text and byte helpers of the printer module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::printer {

// `text` converted from UTF-8 to GB18030, the encoding the receipt and label
// printers expect. Invalid UTF-8 is an error; then nothing is returned.
Result<std::string> UTF8ToGB18030(std::string_view text);

// Decodes pairs of hexadecimal digits (either case, nothing between them).
// An odd number of digits or any other character is an error.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

}  // namespace varnel::printer
