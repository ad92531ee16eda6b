// A small stand-in for libFuzzer's driver, so that every fuzz target runs as
// a quick test under any compiler: each seed of the corpus directory, then a
// fixed number of cheap random mutations of the seeds (deterministic seed,
// so a failure reproduces). Usage: <binary> <corpus dir> [mutations]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr auto kTimeBudget = std::chrono::seconds(20);
constexpr size_t kMaxInput = 1 << 16;

// Bytes that move XML and Base64 parsers into their other states.
constexpr char kTokens[] = "<>/=\"'&;:!?[]-\r\n\t =+/AZaz09";

void mutate(std::mt19937_64& rng, std::string& s, const std::vector<std::string>& seeds) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // insert a token byte
        s.insert(s.begin() + pos, kTokens[rng() % (sizeof kTokens - 1)]);
        break;
      case 2:  // erase a range
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 16);
        break;
      case 3:  // duplicate a range
        if (!s.empty()) {
          size_t from = rng() % s.size();
          std::string piece = s.substr(from, 1 + rng() % 32);
          s.insert(pos, piece);
        }
        break;
      case 4: {  // splice another seed in
        const std::string& other = seeds[rng() % seeds.size()];
        if (!other.empty()) {
          size_t from = rng() % other.size();
          s.insert(pos, other.substr(from, 1 + rng() % 64));
        }
        break;
      }
      default:  // overwrite with a random byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
    }
  }
  if (s.size() > kMaxInput) s.resize(kMaxInput);
}

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir> [mutations]\n", argv[0]);
    return 2;
  }
  long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 2;
  }
  for (const std::string& s : seeds) run(s);
  std::mt19937_64 rng(12345);
  auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  long done = 0;
  for (; done < mutations && std::chrono::steady_clock::now() < deadline; ++done) {
    std::string s = seeds[rng() % seeds.size()];
    mutate(rng, s, seeds);
    run(s);
  }
  std::printf("%zu seeds, %ld mutations: no crash\n", seeds.size(), done);
  return 0;
}
