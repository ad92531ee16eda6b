// UTF-8 decoding shared by the JSON writer and the label text measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnel::utf8 {

// Decodes the sequence that starts at s[i] into `cp` and gives its length
// in bytes, or 0 when no valid sequence starts there (overlong forms,
// surrogates and values above U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

}  // namespace varnel::utf8
