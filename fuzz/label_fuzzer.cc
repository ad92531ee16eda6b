// Fuzzes both label list readers and their program builders. Invariants:
// every program line ends with CR LF, no text value can add a line (CR and
// LF are removed from quoted texts), and the first byte selects the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "routes/tspl01.h"
#include "routes/tspl02.h"

namespace {

void checkProgram(const std::string& program, size_t labels, size_t linesPerLabelMax) {
  if (labels == 0) {
    if (!program.empty()) std::abort();
    return;
  }
  if (program.size() < 2 || program.substr(program.size() - 2) != "\r\n") std::abort();
  size_t lines = 0;
  for (size_t i = 0; i < program.size(); ++i) {
    if (program[i] == '\n' && (i == 0 || program[i - 1] != '\r')) std::abort();
    if (program[i] == '\r' && (i + 1 >= program.size() || program[i + 1] != '\n')) std::abort();
    if (program[i] == '\n') ++lines;
  }
  if (lines > 12 + labels * linesPerLabelMax) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto labels = varnel::decodeLabel01List(body);
    if (labels) checkProgram(varnel::toTSPL(*labels), labels->size(), 5);
  } else {
    auto labels = varnel::decodeLabel02List(body);
    if (labels) checkProgram(varnel::toTSPL02(*labels), labels->size(), 10);
  }
  return 0;
}
