// What the demo compares: the product on the server's host, asked with the product's
// own HOSTINFO request on its product port (TCP, the request protocol of rpc/, whose
// wire definitions this shares through rpc/wire_format.h). The client is no host of
// the product: it sends the request without credentials and with only the
// compatibility level in its version word, and needs no installation of its own.
//
// A host without the product refuses the connection or does not answer; either is an
// answer to show, not a failure.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace demo {

// The product's default port (the setting ProductPort).
inline constexpr int kProductPort = 20120;
// How long the question may take, all of it: the demo does not wait on a product.
inline constexpr std::chrono::milliseconds kProductWait{1000};

struct ProductAnswer {
  int port = 0;                 // 0: not asked
  bool answered = false;        // a response came
  std::int16_t rc = 0;          // the response's result code
  bool described = false;       // the response carried the host information record
  std::uint16_t vers_info = 0;  // the product's version word (also with RC -9)
  std::uint16_t os_info = 0;
  std::string os;         // the host's system name, printable
  bool compacta = false;  // installed products (Features)
  bool cloaker = false;
  bool international = false;
  std::string problem;  // why it did not answer, or what its result code means
};

// Asks the product at address:port, from source when given, within wait.
ProductAnswer AskProduct(const in_addr& address, int port, const std::optional<in_addr>& source,
                         std::chrono::milliseconds wait = kProductWait);

// "version 0, compatibility level 2, build 16"
std::string VersionText(std::uint16_t vers_info);

// The answer as one line for the user, without its line end: "Product on HOST (port
// 20120): ...", ending in what it means for the comparison.
std::string DescribeProduct(const ProductAnswer& answer, const std::string& host);

}  // namespace demo
