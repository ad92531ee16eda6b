// Test access to the dialler's host-name look-up. Production code never
// includes this header.
#pragma once

#include <functional>
#include <string>

struct addrinfo;

namespace varnel::net {

// Replaces the host-name look-up of later dials (getaddrinfo for TCP with
// the given host and port); an empty function restores it. The list it
// gives is released with freeaddrinfo.
using LookupFunc = std::function<int(const std::string& host, const std::string& port, addrinfo** out)>;
void SetLookupForTest(LookupFunc lookup);

}  // namespace varnel::net
