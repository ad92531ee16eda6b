// The varnel process: start the service in the working directory, wait for
// SIGINT or SIGTERM, stop. "--help" and "--version" only print; any other
// argument is refused.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/signals.h"
#include "routes/routes.h"
#include "service/service.h"
#include "service/stop_on_signal.h"

namespace {

constexpr std::string_view kUsage = "usage: varnel [--help | --version]\n";

constexpr std::string_view kAbout =
    "varnel is a print server for shops and restaurants: browser tills send it\n"
    "ePOS-Print receipts, drawer pulses, test prints and label lists, printed on\n"
    "network printers over raw TCP, receipts copied to Telegram. It runs in its\n"
    "working directory (config.json, run.log, history/, tls/), listens on port 8069\n"
    "(HTTP) and 8443 (HTTPS); set printers up at http://127.0.0.1:8069/config.\n"
    "\n"
    "Environment [default]:\n";

constexpr std::string_view kOptions =
    "Options: --help prints this help, --version the version. SIGTERM stops it.\n";

void print(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (argc == 2 && arg == "--version") {
      print(stdout, "varnel " VARNEL_VERSION "\n");
      return 0;
    }
    if (argc == 2 && arg == "--help") {
      print(stdout, kUsage);
      print(stdout, "\n");
      print(stdout, kAbout);
      print(stdout, varnel::settings::HelpLines());
      print(stdout, kOptions);
      return 0;
    }
    // Name the first argument that does not belong.
    bool known = arg == "--help" || arg == "--version";
    std::fprintf(stderr, "varnel: unexpected argument: %s\n", known ? argv[2] : argv[1]);
    print(stderr, kUsage);
    return 2;
  }
  try {
    // Block the stop signals before any thread exists, so every thread
    // inherits the mask and the signal reaches the wait below; a signal
    // that arrives during start-up then stops the service cleanly.
    varnel::signals::BlockStopSignals();
    varnel::Service service(
        varnel::ServiceOptions{.routes = varnel::routes::NewRouter, .tls = varnel::TLSSettingsFromEnv()});
    std::string err = service.Start("config.json", "run.log");
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    // Answers the requests in progress, cuts the background jobs off within
    // a few seconds and joins every thread; a second signal cuts the
    // requests off too.
    varnel::StopOnSignal(service);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnel: fatal: %s\n", e.what());
    return 1;
  }
}
