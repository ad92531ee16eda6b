// Writes the ePOS-Print request of a realistic generated receipt for load
// runs. Usage: receipt_doc <out-file> [width] [height]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "receipt_gen.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: receipt_doc <out-file> [width] [height]\n");
    return 2;
  }
  const long width = argc > 2 ? std::atol(argv[2]) : 576;
  const long height = argc > 3 ? std::atol(argv[3]) : 3000;
  auto img = varnel::bench::MakeReceipt(width, height, 0, 42);
  std::ofstream(argv[1], std::ios::binary | std::ios::trunc) << varnel::bench::MakeEposDocument(*img);
  return 0;
}
