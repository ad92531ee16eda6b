#include "routes/log_api.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "routes/pages.h"
#include "service/service.h"

namespace varnel {

void logPageHandler(Service&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.WriteStatic(kLogPage);
}

int64_t parseLogOffset(const std::optional<std::string>& offset) {
  if (!offset) return 0;
  std::string_view s = *offset;
  // from_chars takes a leading '-' but not '+'; a base-10 integer may have either.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return 0;
  return v;
}

std::string encodeLogPayload(std::string_view log, int64_t offset) {
  const auto size = static_cast<int64_t>(log.size());
  bool truncated = offset > size;
  // The file was emptied since the client's last read: send it all again.
  int64_t start = truncated ? 0 : offset;
  std::string out;
  out.reserve(log.size() - static_cast<size_t>(start) + 64);
  out += "{\"content\":";
  json::AppendQuoted(out, log.substr(static_cast<size_t>(start)));
  out += fmt::format(",\"size\":{},\"truncated\":{}}}\n", size, truncated);
  return out;
}

void logAPIHandler(Service& s, http::ResponseWriter& w, http::Request& r) {
  int64_t offset = parseLogOffset(r.QueryValue("offset"));
  auto content = s.Log().ReadAll();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // An unreadable or missing run log reads as an empty one.
  w.Write(content ? encodeLogPayload(*content, offset) : encodeLogPayload("", 0));
}

}  // namespace varnel
