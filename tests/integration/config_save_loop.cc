// Helper of config_save_kill_test: saves two configurations in turn, for
// ever, the way the configuration API writes its file (the file's bytes
// for a list, through ConfigFile::Write). Usage: config_save_loop <file>.
// The configurations are configSaveLoopFiles(); one byte on standard
// output tells that the first save is done. It ends only when killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/runlog.h"
#include "integration/config_save_loop.h"
#include "service/config_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <config file>\n", argv[0]);
    return 2;
  }
  varnel::RunLog log;  // console only: the saves log nothing
  varnel::ConfigFile config(log);
  config.SetPath(argv[1]);
  const auto files = varnel::testing::configSaveLoopFiles();
  for (unsigned long n = 0;; ++n) {
    if (varnel::Error err = config.Write(files[n % 2]); !err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    if (n == 0 && ::write(STDOUT_FILENO, "s", 1) != 1) return 1;
  }
}
