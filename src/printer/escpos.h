// ESC/POS byte sequences the print job adds around each page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnel::printer {

// The page header: ESC @, line feed, centred double-size `title` (in
// GB18030, or its UTF-8 bytes when the text cannot be converted), line feed,
// normal size, line feed, left alignment.
std::vector<uint8_t> GetStandardHeaderCmds(std::string_view title);

// The line above the first page of a receipt that another printer prints
// for `printerName`: "→ " and the name, in the header's font and encoding
// (GetStandardHeaderCmds), so that the staff know where it belongs.
std::vector<uint8_t> GetMovedBannerCmds(std::string_view printerName);

// The date line: line feed, ESC a 1 (centre), `when` as
// "YYYY-MM-DD hh:mm:ss" in the local time zone, line feed; 24 bytes. Leaves
// the printer centred.
std::vector<uint8_t> GetDateTimeCommand(
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace varnel::printer
