// Test access to the Base64 decoder's scalar path, which the vector path
// must match byte for byte and error for error. Production code never
// includes this header.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnel::base64 {

// DecodeInto without the vector steps.
Error DecodeIntoScalarForTest(std::string_view text, std::vector<uint8_t>& out);
// True when DecodeInto uses the vector steps on this processor.
bool VectorDecoderForTest();

}  // namespace varnel::base64
