// IP address parsing and host/port splitting.
#include "base/netaddr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

namespace varnel::netaddr {
namespace {

Error addrError(std::string_view hostport, std::string_view why) {
  return Error::New(ErrorKind::kInvalid, fmt::format("address {}: {}", hostport, why));
}

}  // namespace

bool IPAddress::Is4() const {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool IPAddress::IsLoopback() const {
  // Byte 12 holds the first octet of a mapped address, so any 127.x.y.z counts.
  if (Is4()) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL would cut it short.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  // The last colon separates the port, so "[::1]:9100" splits at index 5 into host "::1" and port
  // "9100". An input with no colon, the empty one included, has no port.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(addrError(hostport, "missing port in address"));
  HostPort out;
  size_t j = 0, k = 0;  // where the host starts and where it ends, for the stray-bracket check
  // Only a leading '[' starts a bracketed host, and its ']' must come right before that last
  // colon.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, "missing port in address"));
    if (end + 1 != colon) {
      // Either "[a]:b:c" or "[a]x".
      return Fail(addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                                : "missing port in address"));
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    // A colon left in an unbracketed host means several colons, so "a:b:c" fails.
    if (out.host.find(':') != std::string::npos) {
      return Fail(addrError(hostport, "too many colons in address"));
    }
  }
  // For an unbracketed host, j and k stay 0, so any bracket fails. For a bracketed one, no '[' may
  // follow the first character and no ']' may follow the closing bracket.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected ']' in address"));
  }
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The size passed leaves the last byte of the zeroed buffer untouched, so the name stays
  // terminated even when it is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

Result<std::vector<std::string>> LocalIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(Error::New(fmt::format("list interface addresses: {}", std::strerror(errno))));
  }
  std::vector<in_addr_t> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::string> out;
  for (in_addr_t v : found) {
    out.push_back(fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff));
  }
  return out;
}

}  // namespace varnel::netaddr
