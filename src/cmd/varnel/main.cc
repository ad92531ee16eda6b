// The varnel process: start the service in the working directory, wait for
// SIGINT or SIGTERM, stop. "--help" and "--version" only print; any other
// argument is refused.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/signals.h"
#include "routes/routes.h"
#include "service/service.h"
#include "service/stop_on_signal.h"

namespace {

constexpr std::string_view kUsage = "usage: varnel [--help | --version]\n";

constexpr std::string_view kHelp =
    "varnel is a print server for shops and restaurants. Browser tills send it\n"
    "ePOS-Print receipts, cash-drawer pulses, test prints and label lists; it\n"
    "prints them on network printers over raw TCP and copies receipts as PNG to\n"
    "Telegram chats.\n"
    "\n"
    "Started without arguments it runs in its working directory, which holds\n"
    "config.json (the printers) and run.log (the run log), and listens on port 8069\n"
    "(HTTP) and 8443 (HTTPS) on all IPv4 interfaces. Configure the printers on\n"
    "http://127.0.0.1:8069/config from this machine. SIGTERM stops it.\n"
    "\n"
    "Environment:\n"
    "  VARNEL_TELEGRAM_RELAY_URL  https URL of the relay that forwards sendDocument\n"
    "                             to Telegram; unset, Telegram copies fail\n"
    "  VARNEL_TELEGRAM_CA_FILE    PEM file of extra CAs to trust for the relay\n"
    "  TGSEND_DEBUG               1, on, yes, true or debug: print each relay reply\n"
    "  VARNEL_TLS_ADDR            HTTPS address: :8443 (default), ip:port, or off\n"
    "  VARNEL_TLS_CERT, _KEY      PEM certificate and key; unset: self-signed, ./tls\n"
    "  VARNEL_MAX_CLIENT_CONNS    connections per client address (64; 0: no cap)\n"
    "\n"
    "Options:\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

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
      print(stdout, kHelp);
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
