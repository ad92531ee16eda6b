// The real service on loopback for out-of-process tests (browser pages,
// benchmarks): runs in the working directory, prints "PORT <n>" once
// listening (and "TLSPORT <n>" once the HTTPS listener is, with --tls),
// stops on SIGINT or SIGTERM as varnel does (a second one cuts the stop
// short). The HTTPS listener takes its certificate as varnel does:
// VARNEL_TLS_CERT and VARNEL_TLS_KEY, or tls/ in the working directory.
// --raw-deadline gives the printers' raw writes (labels) a deadline of that
// many milliseconds instead of minutes, --connect-timeout their connection
// attempts that many instead of one second; --stall-timeout gives clients
// that many milliseconds for a request head instead of 60 s.
// Usage: varnel_test_server [--listen 127.0.0.1:0] [--tls 127.0.0.1:0] [--raw-deadline <ms>]
//                           [--connect-timeout <ms>] [--stall-timeout <ms>]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/signals.h"
#include "routes/routes.h"
#include "service/service.h"
#include "service/stop_on_signal.h"

int main(int argc, char** argv) {
  varnel::ServiceOptions options{"127.0.0.1", 0, varnel::routes::NewRouter};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0) {
      std::string addr = argv[i + 1];
      size_t colon = addr.rfind(':');
      options.listenHost = addr.substr(0, colon);
      options.listenPort = static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
    } else if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = varnel::TLSSettingsFromEnv();
      options.tls->addr = argv[i + 1];
    } else if (std::strcmp(argv[i], "--stall-timeout") == 0) {
      options.stallTimeout = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--raw-deadline") == 0) {
      options.printerTimings = options.printerTimings.value_or(varnel::printer::Timings{});
      options.printerTimings->rawDeadline = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--connect-timeout") == 0) {
      options.printerTimings = options.printerTimings.value_or(varnel::printer::Timings{});
      options.printerTimings->connectTimeout = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    }
  }
  varnel::signals::BlockStopSignals();
  varnel::Service service(options);
  service.Start("config.json", "run.log");
  auto port = service.WaitListening(std::chrono::seconds(10));
  if (!port) {
    std::fprintf(stderr, "varnel_test_server: not listening\n");
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  if (options.tls) {
    auto tlsPort = service.WaitTLSListening(std::chrono::seconds(10));
    if (!tlsPort) {
      std::fprintf(stderr, "varnel_test_server: HTTPS not listening (see run.log)\n");
      service.Stop();
      return 1;
    }
    std::printf("TLSPORT %u\n", static_cast<unsigned>(*tlsPort));
    std::fflush(stdout);
  }
  varnel::StopOnSignal(service);
  return 0;
}
