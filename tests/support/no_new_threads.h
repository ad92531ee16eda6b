// The process's thread limit, lowered so that no thread can start, for
// tests of what happens at the limit. Root is not bound by the limit, so a
// root process becomes "nobody" first: use it only in a child process of
// its own (a death test). A failure ends that process with status 1.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace varnel::testsupport {

class NoNewThreads {
 public:
  NoNewThreads() {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) fail("setuid");
    if (::getrlimit(RLIMIT_NPROC, &old_) != 0) fail("getrlimit");
    rlimit none = old_;
    none.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail("setrlimit");
    // The limit must bite, or the test shows nothing.
    try {
      std::thread([] {}).join();
      fail("a thread started past the limit");
    } catch (const std::system_error&) {
    }
  }
  void Lift() {
    if (::setrlimit(RLIMIT_NPROC, &old_) != 0) fail("setrlimit");
  }

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::exit(1);
  }

 private:
  rlimit old_{};
};

}  // namespace varnel::testsupport
