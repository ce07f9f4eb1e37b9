// Arbitrary address and service texts through the product's parsing rules, with a
// resolver that answers from the text itself and never leaves the process.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/cv.h"

namespace {

const qvt::Resolver kOffline{[](const char* name, std::uint32_t* address) {
                               if (std::strlen(name) % 2 == 0) return false;
                               *address = htonl(0x0A000001);
                               return true;
                             },
                             [](const char* name, const char*, std::uint16_t* port) {
                               if (name[0] == '\0' || name[0] == 'x') return false;
                               *port = htons(static_cast<std::uint16_t>(name[0]));
                               return true;
                             }};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The vector is static and is set up again on every run, with its path pointing at a directory
  // that does not exist.
  static COMMONVECTOR log;
  std::strcpy(log.MarlinPath, "/nonexistent/qvt-fuzz/");
  log.TraceLevel = 2;
  pCommonVector = &log;
  qvt::SetResolver(&kOffline);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const std::string first = text.substr(0, split);
  // With no newline, the service text is empty and the whole input is the address text.
  const std::string second = split == std::string::npos ? "" : text.substr(split + 1);
  const std::uint32_t address = QVT_ParseAddress(first.c_str());
  const std::uint32_t host = ntohl(address);
  if (address != 0 && (host >> 24) == 0) std::abort();
  QVT_GetPort(first.c_str(), second.c_str());
  QVT_IsLocalAddress(address);
  pCommonVector = nullptr;
  return 0;
}
