// The label language of the label printer: the frame of a TSPL program,
// text escaping and conversion, and the commands of the two kinds of label
// the tills print (price labels, order-item labels). A second label
// language would be a sibling of this file; the routes only read the
// tills' lists and hand the lists here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// A request text made safe between the double quotes of a TSPL command:
// CR and LF removed, each double quote written as \["].
std::string tsplQuoted(std::string_view text);

// One label of a program: its command lines, without line ends, and the
// number of copies its PRINT command asks for.
struct TSPLLabel {
  std::vector<std::string> lines;
  int64_t copies = 1;
};

// The program for `count` labels, label(i) giving the i-th: the twelve
// preamble lines, then for each label its lines and "PRINT <copies>,1",
// followed by "CLS" when there are several labels; CR LF ends every line.
// Empty for no labels.
std::string tsplProgram(size_t count, const std::function<TSPLLabel(size_t)>& label);

// `text` converted from UTF-8 to GB18030; empty when it cannot be converted.
std::string gb18030(std::string_view text);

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

// One order-item label as the till sends it. Fields marked unused are read
// from the request and not printed.
struct label02 {
  std::string CompanyName;        // "company_name", unused
  int64_t TableNumber = 0;        // "table_number", printed when not 0
  std::string TrackingNumber;     // "tracking_number", printed after "#"
  std::string CustomerName;       // "customer_name", unused
  std::string ProductName;        // "product_name", double height
  std::string ProductAttributes;  // "product_attributes"
  std::string Notes;              // "notes"
  std::string DefaultCode;        // "default_code", unused
  std::string Barcode;            // "barcode", unused
  double PriceUnit = 0;           // "price_unit", formatted by CurrencyCode
  std::string CurrencyCode;       // "currency_code", selects the price format
  std::string Page;               // "page", as sent ("1/3")
  std::string FullProductName;    // "full_product_name", unused
  std::string CurrencySymbol;     // "currency_symbol", unused
  std::string CurrencyName;       // "currency_name", unused
};

using label02List = std::vector<label02>;

// Gives the time of printing; replaced in tests.
using LabelClock = std::function<std::chrono::system_clock::time_point()>;

// The price text: "%.0f R" for "KHR", "$%.2f" for "USD", "%.2f" otherwise.
std::string priceText02(double priceUnit, std::string_view currencyCode);

// "hh:mm" of `t` in the machine's local time zone.
std::string localTimeText(std::chrono::system_clock::time_point t);

// The command lines of one label printed at `at`, without line ends.
std::vector<std::string> toTSPL02(const label02& l, std::chrono::system_clock::time_point at);
// The whole program for the list; the clock is read once per label. Empty
// for an empty list.
std::string toTSPL02(const label02List& labels, const LabelClock& now = std::chrono::system_clock::now);

}  // namespace varnel
