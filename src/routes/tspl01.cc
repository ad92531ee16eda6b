/*
 * Decodes the "/tspl/label01" body into a list of price labels and hands it, with a toTSPL
 * renderer, to the shared serveLabelList. decodeLabel01 reads four fields from each object in
 * order. The first field that fails to read fails that label, and the error is returned as the
 * decoder's result.
 */
#include "routes/tspl01.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "routes/labels.h"
#include "service/service.h"

namespace varnel {
namespace {

// Fields are read in a fixed order, and the first error ends the decode.
Result<label01> decodeLabel01(const json::Document& doc, const boost::json::object& obj) {
  label01 l;
  if (Error err = json::ReadField(doc, obj, "name", l.Name); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "barcode", l.Barcode); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "price", l.Price); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "copies", l.Copies); !err.ok()) return Fail(err);
  return l;
}

}  // namespace

Result<label01List> decodeLabel01List(std::string_view body) {
  return decodeLabelList(body, "label01List", "label01", decodeLabel01);
}

http::Task tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r) {
  return serveLabelList<label01List>(s, w, r, "tspl01", decodeLabel01List,
                                     [](const label01List& labels) { return toTSPL(labels); });
}

}  // namespace varnel
