// The settings varnel reads from its environment, in one table: each
// variable's name, what it sets, its default and, for whole numbers, its
// bounds. The code that reads a variable names it from here; `varnel --help`
// is printed from the table, and tests check the sources, the package's
// defaults file (packaging/default) and the README against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::settings {

struct Setting {
  const char* name;
  // What it sets, for --help: one line beside the name and the default,
  // within 80 columns.
  std::string_view help;
  // What applies when the variable is unset, as --help shows it; whole
  // numbers leave it empty and show `fallback`.
  std::string_view defaultText;
  // Whole numbers only (max > 0): the value when unset, and the smallest
  // and largest value accepted; anything else is ignored with a warning.
  int64_t fallback = 0;
  int64_t min = 0;
  int64_t max = 0;
};

// Telegram copies (tgsend).
inline constexpr Setting kTelegramRelayURL{"VARNEL_TELEGRAM_RELAY_URL", "relay URL for Telegram copies",
                                           "unset: copies fail"};
inline constexpr Setting kTelegramCAFile{"VARNEL_TELEGRAM_CA_FILE", "extra CA certificates (PEM) for the relay",
                                         "none"};
inline constexpr Setting kTelegramDebug{"TGSEND_DEBUG", "1, on, yes, true, debug: print relay replies", "off"};

// The HTTPS listener.
inline constexpr Setting kTLSAddr{"VARNEL_TLS_ADDR", "HTTPS address: :port, ip:port or off", ":8443"};
inline constexpr Setting kTLSCert{"VARNEL_TLS_CERT", "HTTPS certificate (PEM)", "own, in tls/"};
inline constexpr Setting kTLSKey{"VARNEL_TLS_KEY", "its key (PEM); set both or none", "own, in tls/"};

// HTTP: connections one client address may hold at once on each listener;
// 0 lifts the cap.
inline constexpr Setting kMaxClientConns{"VARNEL_MAX_CLIENT_CONNS", "connections per client address; 0: no cap", "",
                                         64, 0, 1'000'000};

// Alerts.
inline constexpr Setting kAlertURL{"VARNEL_ALERT_URL", "http(s) URL that receives alerts", "unset: none"};
inline constexpr Setting kAlertCAFile{"VARNEL_ALERT_CA_FILE", "extra CA certificates (PEM) for alerts", "none"};

// The print history, in history/ beside config.json. The bounds keep the
// arithmetic on them from overflowing.
inline constexpr Setting kHistory{"VARNEL_HISTORY", "off, 0, false or no: keep no print history", "on"};
inline constexpr Setting kHistoryMaxEntries{"VARNEL_HISTORY_MAX_ENTRIES", "history entries kept", "",
                                            1000, 1, 10'000'000};
inline constexpr Setting kHistoryMaxMB{"VARNEL_HISTORY_MAX_MB", "history size on disk, in MB", "",
                                       200, 1, 16 * 1024 * 1024};
inline constexpr Setting kHistoryMaxDays{"VARNEL_HISTORY_MAX_DAYS", "days a history entry is kept", "",
                                         30, 1, 36'500};

// Jobs taken up again at a start: seconds since the job was last heard of,
// up to a leap year; 0 turns it off.
inline constexpr Setting kResumeWindow{"VARNEL_RESUME_WINDOW", "seconds to resume a cut-off job in; 0: never",
                                       "", 600, 0, int64_t{366} * 24 * 3600};

// Every setting, in the order --help lists them.
inline constexpr const Setting* kAll[] = {
    &kTelegramRelayURL, &kTelegramCAFile, &kTelegramDebug,  &kTLSAddr,           &kTLSCert,
    &kTLSKey,           &kMaxClientConns, &kAlertURL,       &kAlertCAFile,       &kHistory,
    &kHistoryMaxEntries, &kHistoryMaxMB,  &kHistoryMaxDays, &kResumeWindow,
};

// The default of `s` as --help shows it.
std::string DefaultText(const Setting& s);

// The environment part of --help: one line per setting of kAll, in its
// order, "  <name>  <help> [<default>]" with the help texts aligned, each
// ending in a line feed.
std::string HelpLines();

}  // namespace varnel::settings
