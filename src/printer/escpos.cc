#include "printer/escpos.h"

#include <ctime>

#include <fmt/format.h>

#include "printer/utils.h"

namespace varnel::printer {
namespace {

// Byte by byte: g++ 12 takes a range insert into a vector that may be empty
// for a write past its end (-Wstringop-overflow) at -O3.
void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(b);
}

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::vector<uint8_t> GetStandardHeaderCmds(std::string_view title) {
  std::vector<uint8_t> out;
  append(out, {0x1B, 0x40});        // ESC @: initialise
  append(out, {0x0A});
  append(out, {0x1B, 0x61, 0x01});  // ESC a 1: centre
  append(out, {0x1D, 0x21, 0x11});  // GS ! 0x11: double width and height
  if (Result<std::string> gb = UTF8ToGB18030(title); gb) {
    append(out, *gb);
  } else {
    append(out, title);
  }
  append(out, {0x0A});
  append(out, {0x1D, 0x21, 0x00});  // GS ! 0: normal size
  append(out, {0x0A});
  append(out, {0x1B, 0x61, 0x00});  // ESC a 0: left
  return out;
}

std::vector<uint8_t> GetMovedBannerCmds(std::string_view printerName) {
  return GetStandardHeaderCmds(fmt::format("→ {}", printerName));
}

std::vector<uint8_t> GetDateTimeCommand(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::vector<uint8_t> out;
  append(out, {0x0A, 0x1B, 0x61, 0x01});
  append(out, fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
  append(out, {0x0A});
  return out;
}

}  // namespace varnel::printer
