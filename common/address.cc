/*
 * Converts address and service texts to network-order values through a replaceable resolver, fills
 * the common vector's local host name, address, ControlHosts and NICAddrs at socket start-up, and
 * tests whether an address belongs to this host. QVT_ParseAddress and QVT_GetPort read the atomic
 * g_resolver pointer, and SetResolver swaps it. QVT_InitSockets runs FindLocalAddress before
 * reading NICAddrs, because NICAddrs slot 0 takes the local address and that address is skipped
 * when the list is read.
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>

#include "common/cv.h"
#include "common/settings.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("csock");

namespace qvt {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

bool SystemHostAddress(const char* name, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // Only the first result is used. The AF_INET hint makes ai_addr a sockaddr_in, whose s_addr is
  // already in network order.
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return true;
}

bool SystemServicePort(const char* name, const char* protocol, std::uint16_t* port) {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *port = static_cast<std::uint16_t>(found->s_port);
  return true;
}

const Resolver kSystemResolver{SystemHostAddress, SystemServicePort};
// Atomic, so a SetResolver call on one thread and a lookup on another never see a torn pointer.
std::atomic<const Resolver*> g_resolver{&kSystemResolver};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first 19 characters of service, when they are exactly the decimal form of an
// integer (so "0080" and "+80" are names).
bool AsNumber(const char* service, long long* value) {
  std::string_view text(service, strnlen(service, 19));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  char back[24];
  auto [backEnd, backEc] = std::to_chars(back, back + sizeof back, *value);
  return backEc == std::errc() && std::string_view(back, backEnd - back) == text;
}

// Reads one address list of qvt.ini into slots (common vector form), as the
// ControlHosts and NICAddrs settings are read.
// NICAddrs skips this host's own address, which already has slot 0.
void ReadAddressList(const Profile& settings, const char* key, std::size_t maxChars,
                     std::uint32_t* slots, std::size_t first, std::size_t count, bool nicAddrs,
                     std::uint32_t localAddress) {
  // Entries fill slots from first up to count. The first entry that finds no free slot is
  // reported, and it and all later entries are dropped.
  std::size_t slot = first;
  for (const std::string& entry : ListEntries(settings, key, maxChars)) {
    if (slot == count) {
      QVT_REPORT(QVT_LOG_ERROR,
                 "QVT_E_0037 Too many entries configured on '%s' field in the qvt.ini file.", key);
      return;
    }
    // Converted to the vector's host order so that it can be compared with localAddress, which is
    // kept the same way.
    std::uint32_t address = ntohl(QVT_ParseAddress(entry.c_str()));
    if (nicAddrs && address != 0 && address == localAddress) {
      QVT_TRACE(1, "My local IP address was in the NICAddrs list %i", address);
      continue;
    }
    // An invalid entry still takes a slot and stores 0 there.
    if (address == 0) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0036 Invalid %s=%s parameter in qvt.ini, new value is %s.",
                 key, entry, "0");
    } else if (nicAddrs) {
      QVT_TRACE(1, "NICAddrs %s is %i", entry, address);
    } else {
      QVT_TRACE(1, "Control Host %s is address %i", entry, address);
    }
    CvStore(slots[slot++], address);
  }
}

}  // namespace

void FindLocalAddress(COMMONVECTOR* cv, bool resolve) {
  // Zeroing the whole buffer and passing size - 1 keeps the last byte 0, so the name stays
  // terminated even when gethostname truncates.
  std::memset(cv->LocalHostName, 0, sizeof cv->LocalHostName);
  if (gethostname(cv->LocalHostName, sizeof cv->LocalHostName - 1) != 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "gethostname", errno);
    return;
  }
  std::uint32_t address = 0;
  // Without resolve, 0 is stored, so a later QVT_InitSockets with resolve will look the address up
  // again.
  if (!resolve) {
    QVT_TRACE(0, "gethostbyname() skipped during init, DNS may be used");
  } else {
    address = QVT_ParseAddress(cv->LocalHostName);
    if (address == 0) {
      QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.",
                  cv->LocalHostName);
    }
  }
  // Stored in host order, with the first octet in the most significant byte.
  CvStore(cv->LocalIPAddress, ntohl(address));
  QVT_TRACE(1, "Local IP address %i", ntohl(address));
}

void SetResolver(const Resolver* resolver) {
  // Null restores the system resolver, so g_resolver is never null.
  g_resolver = resolver != nullptr ? resolver : &kSystemResolver;
}

}  // namespace qvt

std::uint32_t QVT_ParseAddress(const char* text) {
  if (text == nullptr) text = "";
  const std::string_view t(text);
  // Any character other than a digit or a dot makes the text a host name. An empty text takes the
  // dotted path and fails there.
  const bool isName = !t.empty() && t.find_first_not_of("0123456789.") != std::string_view::npos;
  if (isName) {
    if (t.find('*') != std::string_view::npos) {
      QVT_TRACE(0, "An '*' was found in the address >%s<", text);
      return 0;
    }
    if (t.find_first_of("<>") != std::string_view::npos) {
      QVT_TRACE(0, "An '<' or '>' was found in the address >%s<", text);
      return 0;
    }
    std::uint32_t address = 0;
    // An answer of 0 counts as a failure, because 0 means no address.
    if (!qvt::g_resolver.load()->HostAddress(text, &address) || address == 0) {
      QVT_TRACE(0, "Unable to convert address (gethostbyname) >%s<", text);
      return 0;
    }
    QVT_TRACE(1, "Converted %s to %i using gethostbyname", text, ntohl(address));
    return address;
  }

  int dots = 0;
  bool wellFormed = !t.empty() && qvt::IsDigit(t[0]);
  for (std::size_t i = 0; wellFormed && i < t.size(); ++i) {
    if (t[i] != '.') continue;
    ++dots;
    wellFormed = i + 1 < t.size() && qvt::IsDigit(t[i + 1]);
  }
  if (!wellFormed || dots != 3) {
    QVT_TRACE(0, "Address does not contain 3 dot decimals >%s<", text);
    return 0;
  }
  const in_addr_t address = inet_addr(text);
  if (address == INADDR_NONE) return 0;
  const std::uint32_t host = ntohl(address);
  if ((host >> 24) == 0) {
    QVT_TRACE(0, "Not a valid network or host address >%s<", text);
    return 0;
  }
  for (int shift = 0; shift < 32; shift += 8) {
    if (((host >> shift) & 0xFF) == 0xFF) {
      QVT_TRACE(0, "A broadcast address has been specified >%s<", text);
      return 0;
    }
  }
  return address;
}

std::uint16_t QVT_GetPort(const char* service, const char* protocol) {
  if (service == nullptr) service = "";
  if (protocol == nullptr) protocol = "";
  long long number = 0;
  // A plain decimal text skips the resolver and is converted to network order.
  if (qvt::AsNumber(service, &number)) return htons(static_cast<std::uint16_t>(number));

  // The protocol is lowered and cut to 9 characters, so "UDP" is looked up as "udp".
  char lower[10] = {};
  for (std::size_t i = 0; i < sizeof lower - 1 && protocol[i] != '\0'; ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(protocol[i])));
  }
  std::uint16_t port = 0;
  if (!qvt::g_resolver.load()->ServicePort(service, lower, &port) || port == 0) {
    QVT_TRACE(0, "QVT_GetPort unable to convert service name >%s< (proto %s) to a port number",
              service, lower);
    return 0;
  }
  QVT_TRACE(2, "Converted service name %s (proto %s) to a port number (%d)", service, lower,
            ntohs(port));
  return port;
}

int QVT_InitSockets(int resolve) {
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 1;
  // The address is looked up only while the block has none, so later processes keep the value
  // already stored.
  if (qvt::CvLoad(cv->LocalIPAddress) == 0) qvt::FindLocalAddress(cv, resolve != 0);
  // Each list is read only when its first slot is still empty and resolve is set.
  const bool controlHosts = qvt::CvLoad(cv->ControlHosts[0]) == 0 && resolve != 0;
  const bool nicAddrs = qvt::CvLoad(cv->NICAddrs[0]) == 0 && resolve != 0;
  if (!controlHosts && !nicAddrs) return 1;

  const qvt::Profile settings = qvt::LoadSettings();
  if (controlHosts) {
    qvt::ReadAddressList(settings, qvt::kControlHostsKey, qvt::kControlHostsChars, cv->ControlHosts, 0,
                         std::size(cv->ControlHosts), false, 0);
  }
  if (nicAddrs) {
    const std::uint32_t local = qvt::CvLoad(cv->LocalIPAddress);
    // Slot 0 gets the local address found above, and reading then starts at slot 1.
    qvt::CvStore(cv->NICAddrs[0], local);
    qvt::ReadAddressList(settings, qvt::kNicAddrsKey, qvt::kNicAddrsChars, cv->NICAddrs, 1,
                         std::size(cv->NICAddrs), true, local);
  }
  return 1;
}

int QVT_CleanupSockets() { return 1; }

bool QVT_IsLocalAddress(std::uint32_t address) {
  const std::uint32_t host = ntohl(address);
  // The vector keeps addresses in host order, so the argument is converted before comparing.
  if (host == qvt::kLoopback) return true;
  const COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return false;
  // The host != 0 test stops an unresolved LocalIPAddress of 0 from matching address 0.
  if (host == qvt::CvLoad(cv->LocalIPAddress) && host != 0) return true;
  for (const std::uint32_t& slot : cv->NICAddrs) {
    const std::uint32_t nic = qvt::CvLoad(slot);
    // The scan stops at the first empty slot.
    if (nic == 0) break;
    if (nic == host) return true;
  }
  return false;
}
