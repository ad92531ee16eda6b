// The run-log page ("/log") and its JSON API ("/api/log"), open to every
// client and every method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace varnel {

class Service;

// Serves the embedded run-log page, status 200, for any method.
void logPageHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// Answers {"content","size","truncated"} with the run-log bytes after the
// "offset" query parameter; never an error status.
void logAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r);

// The start offset from the "offset" parameter: base-10 signed 64-bit; a
// missing, malformed, out-of-range or negative value gives 0.
int64_t parseLogOffset(const std::optional<std::string>& offset);

// The compact JSON of the answer for `log` (the whole file) read from
// `offset`, with a final line feed. Bytes that are not UTF-8 become U+FFFD.
std::string encodeLogPayload(std::string_view log, int64_t offset);

}  // namespace varnel
