// The price label endpoint "/tspl/label01".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "routes/labels.h"

namespace varnel {

class Service;

// Label width in dots (40 mm at 8 dots per mm) and the width of a
// display-length-1 character of the resident font at scale 1.
inline constexpr int kLabelWidthDots = 320;
inline constexpr int kCharWidthDots = 12;

// One price label as the till sends it.
struct label01 {
  std::string Name;     // "name", printed centred on the first line
  std::string Barcode;  // "barcode", printed only when exactly 13 bytes long
  double Price = 0;     // "price", printed as "$%.2f"
  int64_t Copies = 0;   // "copies", below 1 prints once
};

using label01List = std::vector<label01>;

// The command lines of one label, without line ends.
std::vector<std::string> toTSPL(const label01& l);
// The whole program for the list: preamble, every label, CR LF after each
// line. Empty for an empty list.
std::string toTSPL(const label01List& labels);

// Display length of a UTF-8 text: characters above U+007F count 2, others
// 1; a byte that starts no valid sequence counts as one character (2).
int getTextDisplayLength(std::string_view text);
// x at which a name of that display length is centred on the label; 0 when
// it is wider than the label.
int calculateCenterX(std::string_view text);

// Reads the first JSON value of `body` as a label01List. `null` gives an
// empty list; a wrong type anywhere is an error.
Result<label01List> decodeLabel01List(std::string_view body);

// Handles "/tspl/label01": prints the posted price labels on the label printer.
http::Task tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
