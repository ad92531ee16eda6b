#include "routes/tspl01.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "routes/labels.h"
#include "service/service.h"

namespace varnel {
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
  if (labels.empty()) return "";
  std::vector<std::string> lines(tsplPreamble().begin(), tsplPreamble().end());
  for (const label01& l : labels) {
    std::vector<std::string> own = toTSPL(l);
    lines.insert(lines.end(), own.begin(), own.end());
    lines.push_back(fmt::format("PRINT {},1", l.Copies < 1 ? 1 : l.Copies));
    if (labels.size() > 1) lines.emplace_back("CLS");
  }
  return joinTSPLLines(lines);
}

Result<label01List> decodeLabel01List(std::string_view body) {
  Result<json::Document> doc = json::DecodeDocument(body);
  if (!doc) return Fail(doc.error());
  auto objects = decodeLabelObjects(*doc, "label01List", "label01");
  if (!objects) return Fail(objects.error());
  label01List labels;
  for (const boost::json::object* obj : *objects) {
    label01 l;
    if (Error err = json::ReadField(*doc, *obj, "name", l.Name); !err.ok()) return Fail(err);
    if (Error err = json::ReadField(*doc, *obj, "barcode", l.Barcode); !err.ok()) return Fail(err);
    if (Error err = json::ReadField(*doc, *obj, "price", l.Price); !err.ok()) return Fail(err);
    if (Error err = json::ReadField(*doc, *obj, "copies", l.Copies); !err.ok()) return Fail(err);
    labels.push_back(std::move(l));
  }
  return labels;
}

http::Task tsplHandler01(Service& s, http::ResponseWriter& w, http::Request& r) {
  return serveLabelList<label01List>(s, w, r, "tspl01", decodeLabel01List,
                                     [](const label01List& labels) { return toTSPL(labels); });
}

}  // namespace varnel
