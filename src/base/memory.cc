#include "base/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

namespace varnel::memory {

void LimitArenas() {
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold keeps every large buffer (request bodies, rasters,
  // encoded pages) in its own mapping that goes back to the system when
  // freed; glibc's sliding threshold would move them into the heap, where
  // they fragment it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

namespace {

constexpr std::string_view kTunables = "glibc.malloc.tcache_count=0";
constexpr char kTunablesVariable[] = "GLIBC_TUNABLES";

}  // namespace

void EnsureTunables(char** argv) {
  const char* current = std::getenv(kTunablesVariable);
  std::string value = current == nullptr ? "" : current;
  // Already there as a whole entry: this is the run after the re-execution.
  for (size_t start = 0; start <= value.size();) {
    size_t end = std::min(value.find(':', start), value.size());
    if (std::string_view(value).substr(start, end - start) == kTunables) return;
    start = end + 1;
  }
  value = value.empty() ? std::string(kTunables) : value + ":" + std::string(kTunables);
  if (::setenv(kTunablesVariable, value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: run as is. The variable stays set for nothing else to read.
}

void StartTrimmer(std::chrono::milliseconds period) {
  static std::once_flag once;
  std::call_once(once, [period] {
    std::thread([period] {
      // Any allocation or free changes these totals; an idle heap keeps
      // them, and is not walked again.
      auto totals = [] {
        struct mallinfo2 mi = mallinfo2();
        return std::tuple(mi.arena, mi.uordblks, mi.fordblks, mi.hblkhd);
      };
      auto seen = totals();
      for (;;) {
        std::this_thread::sleep_for(period);
        auto now = totals();
        if (now == seen) continue;
        malloc_trim(0);
        seen = totals();
      }
    }).detach();
  });
}

}  // namespace varnel::memory
