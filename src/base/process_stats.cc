/*
 * Gathers this process's CPU time, memory, start time and descriptor figures from /proc.
 * ReadProcessStats reads /proc/self/stat and the btime line of /proc/stat, then hands both to
 * ParseProcStat with the tick rate and page size from sysconf. It then adds the count of entries
 * in /proc/self/fd and the RLIMIT_NOFILE soft limit. A failed read ends the call with that error,
 * except a failed getrlimit, which leaves maxFds at 0.
 */
#include "base/process_stats.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/file.h"

namespace varnel::proc {
namespace {

Error invalid(std::string_view what) { return Error::New(ErrorKind::kInvalid, "read process stats: " + std::string(what)); }

// The whole number at the start of `s`, or nullopt.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  // from_chars takes an optional minus sign but no leading blank and stops at the first non-digit:
  // "42 x" gives 42, while "" or " 42" give nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// "btime <seconds>" of /proc/stat.
Result<int64_t> bootTime() {
  Result<std::string> text = file::ReadFile("/proc/stat");
  if (!text) return Fail(text.error());
  std::string_view rest = *text;
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find('\n', at);
    std::string_view line = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("btime ")) {
      // A btime line without a number fails like a missing one; the search does not go on.
      if (std::optional<int64_t> v = number(line.substr(6))) return *v;
      break;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return Fail(invalid("no boot time in /proc/stat"));
}

Result<int64_t> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Fail(Error::New("open /proc/self/fd failed"));
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  // The open listing holds a descriptor of its own, which shows up as one entry.
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

Result<ProcessStats> ParseProcStat(std::string_view stat, int64_t bootTime, int64_t ticksPerSecond,
                                   int64_t pageSize) {
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields start after the last ')'.
  size_t close = stat.rfind(')');
  // A non-positive tick rate, as sysconf gives on failure, would make the divisions below
  // meaningless.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return Fail(invalid("malformed stat"));
  std::vector<std::string_view> fields;  // fields[0] is field 3, the state
  std::string_view rest = stat.substr(close + 1);
  for (size_t at = 0; at < rest.size();) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
    size_t end = rest.find_first_of(" \n", at);
    if (at < rest.size()) fields.push_back(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? rest.size() : end;
  }
  // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss).
  auto field = [&](size_t n) -> std::optional<int64_t> {
    // A stat line cut short before field n gives nullopt, so any missing figure fails the parse.
    return n - 3 < fields.size() ? number(fields[n - 3]) : std::nullopt;
  };
  std::optional<int64_t> utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return Fail(invalid("malformed stat"));
  ProcessStats s;
  // With 100 ticks per second, utime 150 and stime 50 give 2.0 seconds. starttime counts ticks
  // since boot, so 12345 ticks after a boot at 1000 gives 1123.45.
  s.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticksPerSecond);
  s.startTimeSeconds = static_cast<double>(bootTime) + static_cast<double>(*start) / static_cast<double>(ticksPerSecond);
  s.virtualBytes = *vsize;
  // rss counts pages: 1000 pages of 4096 bytes give 4096000 bytes.
  s.residentBytes = *rss * pageSize;
  return s;
}

Result<ProcessStats> ReadProcessStats() {
  Result<std::string> stat = file::ReadFile("/proc/self/stat");
  if (!stat) return Fail(stat.error());
  Result<int64_t> boot = bootTime();
  if (!boot) return Fail(boot.error());
  Result<ProcessStats> s = ParseProcStat(*stat, *boot, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!s) return s;
  Result<int64_t> fds = countOpenFds();
  if (!fds) return Fail(fds.error());
  s->openFds = *fds;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    constexpr auto kMax = static_cast<rlim_t>(std::numeric_limits<int64_t>::max());
    // RLIM_INFINITY and any limit past int64_t's range both read as its maximum.
    s->maxFds = static_cast<int64_t>(limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMax ? kMax : limit.rlim_cur);
  }
  return s;
}

}  // namespace varnel::proc
