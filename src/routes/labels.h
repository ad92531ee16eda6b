// What the two label routes share: the JSON list reading and the request
// flow from method check to reply. The label printer's name is
// printer::kLabelPrinterName (printer/config.h); the label language itself
// is printer/tspl.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/json.h"
#include "http/http.h"
#include "printer/tspl.h"

namespace varnel {

class Service;

// Reads the decoded first JSON value of a body as a list of label objects
// (null elements become empty objects); `null` gives an empty list. The
// objects belong to `doc`, which reads their fields.
Result<std::vector<const boost::json::object*>> decodeLabelObjects(const json::Document& doc,
                                                                   std::string_view listType,
                                                                   std::string_view labelType);

// Reads a request body as a list of labels: its first JSON value as
// decodeLabelObjects reads it, then every object with `decodeOne`, in order.
// The first error ends the reading.
template <class Label>
Result<std::vector<Label>> decodeLabelList(std::string_view body, std::string_view listType,
                                           std::string_view labelType,
                                           Result<Label> (*decodeOne)(const json::Document&,
                                                                      const boost::json::object&)) {
  Result<json::Document> doc = json::DecodeDocument(body);
  if (!doc) return Fail(doc.error());
  auto objects = decodeLabelObjects(*doc, listType, labelType);
  if (!objects) return Fail(objects.error());
  std::vector<Label> labels;
  for (const boost::json::object* obj : *objects) {
    Result<Label> l = decodeOne(*doc, *obj);
    if (!l) return Fail(l.error());
    labels.push_back(std::move(*l));
  }
  return labels;
}

// A label list read from a request body.
struct DecodedLabels {
  size_t count = 0;                   // labels in the list
  std::function<std::string()> build;  // the program for the list
};

// The parts of a label route that differ between the two routes.
struct LabelRoute {
  std::string_view logName;                                      // "tspl01", starts every log line
  std::function<Result<DecodedLabels>(std::string_view)> decode;  // reads the body
};

// Runs the label request flow: cross-origin headers, method check, body
// reading, printer look-up, one PrintRaw, JSON reply. Everything up to the
// print, refusals included, runs on the I/O thread; PrintRaw on a worker.
http::Task serveLabelRequest(Service& s, http::ResponseWriter& w, http::Request& r, LabelRoute route);

// A label route whose body is a list of `List`: `decode` reads the body into
// a list, `build` turns the list into the TSPL program.
template <class List, class Decode, class Build>
http::Task serveLabelList(Service& s, http::ResponseWriter& w, http::Request& r, std::string_view logName,
                          Decode decode, Build build) {
  LabelRoute route{
      .logName = logName,
      .decode = [decode, build](std::string_view body) -> Result<DecodedLabels> {
        Result<List> labels = decode(body);
        if (!labels) return Fail(labels.error());
        size_t count = labels->size();
        return DecodedLabels{count, [build, labels = std::move(*labels)] { return build(labels); }};
      },
  };
  return serveLabelRequest(s, w, r, std::move(route));
}

// The reply text of a failed print: the error text escaped as a JSON string
// (quotes, backslashes and control characters), other bytes unchanged.
std::string failedToPrintReply(std::string_view errText);

}  // namespace varnel
