/*
 * Unshares the network namespace, then uses a throwaway UDP socket to set IFF_UP on lo, which
 * starts down in a new namespace.
 */
#include "support/own_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace varnel::testsupport {

std::string EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("socket: {}", std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps lo's other flags; errno is read before
  // close can change it.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  std::string why = up ? "" : fmt::format("bring lo up: {}", std::strerror(errno));
  ::close(fd);
  return why;
}

}  // namespace varnel::testsupport
