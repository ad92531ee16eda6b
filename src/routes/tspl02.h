// The order-item label endpoint "/tspl/label02".
#pragma once

#include <chrono>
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

// Reads the first JSON value of `body` as a label02List. `null` gives an
// empty list; a wrong type anywhere is an error.
Result<label02List> decodeLabel02List(std::string_view body);

// Handles "/tspl/label02": prints the posted order-item labels on the label
// printer.
http::Task tsplHandler02(Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace varnel
