#include "routes/tspl01.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "routes/labels.h"
#include "service/service.h"

namespace varnel {
namespace {

Result<label01> decodeLabel01(const json::Document& doc, const boost::json::object& obj) {
  label01 l;
  if (Error err = json::ReadField(doc, obj, "name", l.Name); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "barcode", l.Barcode); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "price", l.Price); !err.ok()) return Fail(err);
  if (Error err = json::ReadField(doc, obj, "copies", l.Copies); !err.ok()) return Fail(err);
  return l;
}

}  // namespace

int getTextDisplayLength(std::string_view text) {
  int length = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(text, i, cp);
    if (n == 0) {
      // An invalid byte stands for U+FFFD, which is wide.
      length += 2;
      i += 1;
    } else {
      length += cp > 127 ? 2 : 1;
      i += n;
    }
  }
  return length;
}

int calculateCenterX(std::string_view text) {
  int x = (kLabelWidthDots - kCharWidthDots * getTextDisplayLength(text)) / 2;
  return x < 0 ? 0 : x;
}

std::vector<std::string> toTSPL(const label01& l) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(R"(TEXT {},10,"TSS24.BF2",0,1,1,"{}")", calculateCenterX(l.Name),
                              gb18030(tsplQuoted(l.Name))));
  if (l.Barcode.size() == 13) {
    lines.push_back(fmt::format(R"(BARCODE 60,60,"EAN13",60,1,0,2,2,"{}")", tsplQuoted(l.Barcode)));
  }
  lines.push_back(fmt::format(R"(TEXT 80,160,"TSS24.BF2",0,2,2,"${:.2f}")", l.Price));
  return lines;
}

std::string toTSPL(const label01List& labels) {
  return tsplProgram(labels.size(), [&](size_t i) {
    const label01& l = labels[i];
    return TSPLLabel{toTSPL(l), l.Copies < 1 ? 1 : l.Copies};
  });
}

Result<label01List> decodeLabel01List(std::string_view body) {
  return decodeLabelList(body, "label01List", "label01", decodeLabel01);
}

http::Task tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r) {
  return serveLabelList<label01List>(s, w, r, "tspl01", decodeLabel01List,
                                     [](const label01List& labels) { return toTSPL(labels); });
}

}  // namespace varnel
