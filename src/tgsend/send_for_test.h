// Test access to the Telegram sender's internals. Only tests include this.
#pragma once

#include <cstddef>

namespace varnel::tgsend {

// How many images the sender has encoded as PNG since the process started.
size_t TEST_PNGEncodings();

}  // namespace varnel::tgsend
