// Waiting with a deadline for something a background task does, such as a
// line it writes to the run log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace varnel::testsupport {

// Polls `done` every 5 ms until it holds (true) or `limit` has passed (false).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the text that `read` gives (a run log, say) holds `needle` at
// least `count` times.
inline bool WaitForText(const std::function<std::string()>& read, std::string_view needle, size_t count,
                        std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        std::string text = read();
        size_t seen = 0;
        for (size_t at = text.find(needle); at != std::string::npos && seen < count; at = text.find(needle, at + 1)) {
          ++seen;
        }
        return seen >= count;
      },
      limit);
}

}  // namespace varnel::testsupport
