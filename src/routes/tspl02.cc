/*
 * Follows the "/tspl/label01" flow for order-item labels. decodeLabel02List decodes the body
 * through decodeLabelList with decodeLabel02, and tsplHandler02 passes the list with a toTSPL02
 * renderer to serveLabelList.
 */
#include "routes/tspl02.h"

#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "routes/labels.h"
#include "service/service.h"

namespace varnel {
namespace {

Result<label02> decodeLabel02(const json::Document& doc, const boost::json::object& obj) {
  label02 l;
  // A table maps each of the thirteen text keys to its member. The pointers stay valid because l
  // lives until the function returns.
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
    // The first field that fails to read ends the decode with its error; later fields are not
    // read.
    if (Error err = json::ReadField(doc, obj, key, *field); !err.ok()) return Fail(err);
  }
  // These two are read outside the table, whose entries point only to std::string members.
  if (Error err = json::ReadField(doc, obj, "table_number", l.TableNumber); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "price_unit", l.PriceUnit); !err.ok()) return Fail(err);
  return l;
}

}  // namespace

Result<label02List> decodeLabel02List(std::string_view body) {
  return decodeLabelList(body, "label02List", "label02", decodeLabel02);
}

http::Task tsplHandler02(Service& s, http::ResponseWriter& w, http::Request& r) {
  return serveLabelList<label02List>(s, w, r, "tspl02", decodeLabel02List,
                                     [](const label02List& labels) { return toTSPL02(labels); });
}

}  // namespace varnel
