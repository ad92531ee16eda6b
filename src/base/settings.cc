/*
 * Renders settings defaults and the --help environment lines from kAll.
 */
#include "base/settings.h"

#include <algorithm>

#include <fmt/format.h>

namespace varnel::settings {

std::string DefaultText(const Setting& s) {
  if (s.max > 0) return std::to_string(s.fallback);
  return std::string(s.defaultText);
}

std::string HelpLines() {
  size_t width = 0;
  // Names are padded to the longest, VARNEL_HISTORY_MAX_ENTRIES at 26 characters, so the help
  // texts align.
  for (const Setting* s : kAll) width = std::max(width, std::string_view(s->name).size());
  std::string out;
  for (const Setting* s : kAll) out += fmt::format("  {:<{}}  {} [{}]\n", s->name, width, s->help, DefaultText(*s));
  return out;
}

}  // namespace varnel::settings
