#include "routes/tspl02.h"

#include <ctime>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "printer/utils.h"
#include "routes/labels.h"
#include "service/service.h"

namespace varnel {
namespace {

Result<label02> decodeLabel02(const json::Document& doc, const boost::json::object& obj) {
  label02 l;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"company_name", &l.CompanyName},
      {"tracking_number", &l.TrackingNumber},
      {"customer_name", &l.CustomerName},
      {"product_name", &l.ProductName},
      {"product_attributes", &l.ProductAttributes},
      {"notes", &l.Notes},
      {"default_code", &l.DefaultCode},
      {"barcode", &l.Barcode},
      {"currency_code", &l.CurrencyCode},
      {"page", &l.Page},
      {"full_product_name", &l.FullProductName},
      {"currency_symbol", &l.CurrencySymbol},
      {"currency_name", &l.CurrencyName},
  };
  for (const auto& [key, field] : texts) {
    if (Error err = json::ReadField(doc, obj, key, *field); !err.ok()) return Fail(err);
  }
  if (Error err = json::ReadField(doc, obj, "table_number", l.TableNumber); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "price_unit", l.PriceUnit); !err.ok()) return Fail(err);
  return l;
}

// A request text as it goes between the quotes of a TEXT command.
std::string labelText(std::string_view text) { return gb18030(tsplQuoted(text)); }

}  // namespace

std::string priceText02(double priceUnit, std::string_view currencyCode) {
  if (currencyCode == "KHR") return fmt::format("{:.0f} R", priceUnit);
  if (currencyCode == "USD") return fmt::format("${:.2f}", priceUnit);
  return fmt::format("{:.2f}", priceUnit);
}

std::string localTimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

std::vector<std::string> toTSPL02(const label02& l, std::chrono::system_clock::time_point at) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(R"(TEXT 10,10,"TSS24.BF2",0,1,1,"{}")", labelText("#" + l.TrackingNumber)));
  if (l.TableNumber != 0) {
    lines.push_back(fmt::format(R"(TEXT 90,10,"TSS24.BF2",0,1,1,"Table:{}")", l.TableNumber));
  }
  lines.push_back(fmt::format(R"(TEXT 230,10,"TSS24.BF2",0,1,1,"{}")", labelText(l.Page)));
  lines.push_back(fmt::format(R"(TEXT 10,40,"TSS24.BF2",0,1,2,"{}")", labelText(l.ProductName)));
  lines.push_back(fmt::format(R"(TEXT 10,100,"TSS24.BF2",0,1,1,"{}")", labelText(l.ProductAttributes)));
  lines.push_back(fmt::format(R"(TEXT 10,150,"TSS24.BF2",0,1,1,"{}")", labelText(l.Notes)));
  lines.push_back(fmt::format(R"(TEXT 10,185,"TSS24.BF2",0,2,2,"{}")",
                              gb18030(priceText02(l.PriceUnit, l.CurrencyCode))));
  lines.push_back(fmt::format(R"(TEXT 230,210,"TSS24.BF2",0,1,1,"{}")", gb18030(localTimeText(at))));
  return lines;
}

std::string toTSPL02(const label02List& labels, const LabelClock& now) {
  return tsplProgram(labels.size(), [&](size_t i) { return TSPLLabel{toTSPL02(labels[i], now()), 1}; });
}

Result<label02List> decodeLabel02List(std::string_view body) {
  return decodeLabelList(body, "label02List", "label02", decodeLabel02);
}

http::Task tsplHandler02(Service& s, http::ResponseWriter& w, http::Request& r) {
  return serveLabelList<label02List>(s, w, r, "tspl02", decodeLabel02List,
                                     [](const label02List& labels) { return toTSPL02(labels); });
}

}  // namespace varnel
