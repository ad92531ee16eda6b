// Test access to the configuration file: a reader that runs a function
// after a read. Production code never includes this header.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "service/config_file.h"

namespace varnel {

struct ConfigFileForTest {
  // While it lives, carries out the reads of the file it was given: runs the
  // function set last once, right after the next read has let go of the
  // file's lock, on the reading thread. Lets a test put a write between a
  // read and what follows it. Puts back the reader it replaced when it
  // ends, which must be after every read that began while it was in place.
  class AfterRead final : public ConfigFile::Reader {
   public:
    explicit AfterRead(ConfigFile& config) : config_(config) {
      previous_ = config_.reader_.exchange(this, std::memory_order_acq_rel);
    }
    ~AfterRead() override { config_.reader_.store(previous_, std::memory_order_release); }
    AfterRead(const AfterRead&) = delete;
    AfterRead& operator=(const AfterRead&) = delete;

    // Runs `hook` after the next read; an empty function clears a hook not
    // yet run.
    void Set(std::function<void()> hook) {
      std::scoped_lock lock(mu_);
      hook_ = std::move(hook);
    }

    ConfigFile::Snapshot Read(ConfigFile& file) override {
      ConfigFile::Snapshot snap = ReadUnderLock(file);
      std::function<void()> hook;
      {
        std::scoped_lock lock(mu_);
        hook = std::exchange(hook_, nullptr);
      }
      if (hook) hook();
      return snap;
    }

   private:
    ConfigFile& config_;
    ConfigFile::Reader* previous_;
    std::mutex mu_;  // guards hook_
    std::function<void()> hook_;
  };
};

}  // namespace varnel
