/*
 * Turns the tills' label lists into TSPL programs for the label printer. tsplProgram builds the
 * frame of every program: the fixed preamble, then each label's command lines from a callback,
 * followed by its PRINT line. toTSPL and toTSPL02 build those lines for the two kinds of label.
 * Request text goes through tsplQuoted and then gb18030, so it can sit inside a quoted TEXT
 * argument in the printer's encoding. Small helpers centre the name and format the price and time.
 */
#include "printer/tspl.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "printer/utils.h"

namespace varnel {
namespace {

// The lines every label program starts with.
constexpr std::string_view kPreamble[] = {
    "SIZE 40 mm, 30 mm", "GAP 2 mm, 0",    "DIRECTION 1",
    "REFERENCE 0,0",     "OFFSET 0 mm",    "SET PEEL OFF",
    "SET CUTTER OFF",    "SET PARTIAL_CUTTER OFF", "SET TEAR ON",
    "DENSITY 8",         "SPEED 4",        "CLS",
};

// A request text as it goes between the quotes of a TEXT command.
std::string labelText(std::string_view text) { return gb18030(tsplQuoted(text)); }

}  // namespace

// Quotes are expanded and line breaks dropped, so `say "hi"` followed by a newline becomes `say
// \["]hi\["]`; a line break left inside would end the command early.
std::string tsplQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"') {
      out += R"(\["])";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// No labels gives an empty string, not even the preamble. With two labels of 3 and 1 copies the
// output is: preamble, lines, PRINT 3,1, CLS, lines, PRINT 1,1, CLS. The CLS clears the image
// buffer so the next label starts blank.
std::string tsplProgram(size_t count, const std::function<TSPLLabel(size_t)>& label) {
  if (count == 0) return "";
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  for (std::string_view text : kPreamble) line(text);
  for (size_t i = 0; i < count; ++i) {
    TSPLLabel l = label(i);
    for (const std::string& text : l.lines) line(text);
    line(fmt::format("PRINT {},1", l.copies));
    if (count > 1) line("CLS");
  }
  return out;
}

// The conversion error is dropped, so text that is not valid UTF-8 prints as nothing.
std::string gb18030(std::string_view text) {
  Result<std::string> converted = printer::UTF8ToGB18030(text);
  return converted ? std::move(*converted) : std::string();
}

// For "Café", C, a and f count 1 each and é (U+00E9) counts 2, giving 5.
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

// A display length of 10 gives (320 - 120) / 2 = 100. A length of 30 would give a negative x, so
// it is clamped to 0.
int calculateCenterX(std::string_view text) {
  int x = (kLabelWidthDots - kCharWidthDots * getTextDisplayLength(text)) / 2;
  return x < 0 ? 0 : x;
}

std::vector<std::string> toTSPL(const label01& l) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(R"(TEXT {},10,"TSS24.BF2",0,1,1,"{}")", calculateCenterX(l.Name),
                              gb18030(tsplQuoted(l.Name))));
  // The length is counted in bytes and the digits are not checked.
  if (l.Barcode.size() == 13) {
    lines.push_back(fmt::format(R"(BARCODE 60,60,"EAN13",60,1,0,2,2,"{}")", tsplQuoted(l.Barcode)));
  }
  lines.push_back(fmt::format(R"(TEXT 80,160,"TSS24.BF2",0,2,2,"${:.2f}")", l.Price));
  return lines;
}

std::string toTSPL(const label01List& labels) {
  return tsplProgram(labels.size(), [&](size_t i) {
    const label01& l = labels[i];
    // A Copies of 0 or less still prints one copy.
    return TSPLLabel{toTSPL(l), l.Copies < 1 ? 1 : l.Copies};
  });
}

std::string priceText02(double priceUnit, std::string_view currencyCode) {
  // The code must match exactly, so "usd" falls through to the plain "%.2f" format.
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
  // A table number of 0 leaves the table field off the label.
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
  // The clock is read once for each label, so the labels of one program may show different
  // minutes.
  return tsplProgram(labels.size(), [&](size_t i) { return TSPLLabel{toTSPL02(labels[i], now()), 1}; });
}

}  // namespace varnel
