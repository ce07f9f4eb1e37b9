// Addresses and services: the product's parsing rules for address and service texts,
// socket start-up with this host's name, address and address lists, and the test
// for addresses of this host.
//
// Functions pass an IPv4 address as a u32 in network byte order; the common vector
// keeps it as a number whose most significant byte is the first octet. A port
// travels in network byte order. 0 means none, everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cv.h"

// The address of a dotted text or host name, or 0 (the reason traced).
std::uint32_t QVT_ParseAddress(const char* text);

// The port of a decimal text or service name for protocol ("tcp", "UDP", ...), or 0.
std::uint16_t QVT_GetPort(const char* service, const char* protocol);

// Ignores SIGPIPE and, while the common vector lacks them, fills LocalHostName and
// LocalIPAddress, and with resolve also ControlHosts and NICAddrs from qvt.ini.
// Returns 1; sockets need no start-up here.
int QVT_InitSockets(int resolve);
int QVT_CleanupSockets();

// Whether address (network order) is this host's: LocalIPAddress, 127.0.0.1 or one
// of NICAddrs.
bool QVT_IsLocalAddress(std::uint32_t address);

namespace qvt {

// The address list settings, and the most characters of each that are read.
inline constexpr char kControlHostsKey[] = "ControlHosts";
inline constexpr std::size_t kControlHostsChars = 515;
inline constexpr char kNicAddrsKey[] = "NICAddrs";
inline constexpr std::size_t kNicAddrsChars = 773;

// Name lookups, behind a seam so that tests and fuzzing never reach a real resolver.
// Both answer in network byte order and return false when the name is unknown.
struct Resolver {
  bool (*HostAddress)(const char* name, std::uint32_t* address);
  bool (*ServicePort)(const char* name, const char* protocol, std::uint16_t* port);
};

// The resolver in use; getaddrinfo and getservbyname_r unless replaced. Pass null to
// return to them.
void SetResolver(const Resolver* resolver);

// Fills block's LocalHostName and LocalIPAddress: the host's name, and with resolve
// its address (reported when it cannot be found).
void FindLocalAddress(COMMONVECTOR* block, bool resolve);

}  // namespace qvt
