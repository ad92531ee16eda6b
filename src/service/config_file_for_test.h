// Test access to the configuration file's internals. Production code never
// includes this header.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "service/config_file.h"

namespace varnel {

struct ConfigFileForTest {
  // Runs `hook` once, right after the next Read has let go of the lock, on
  // the reading thread: lets a test put a write between a read and what
  // follows it. An empty function clears a hook not yet run.
  static void SetAfterRead(ConfigFile& config, std::function<void()> hook) {
    std::scoped_lock lock(config.configAPIMu_);
    config.afterRead_ = std::move(hook);
  }
};

}  // namespace varnel
