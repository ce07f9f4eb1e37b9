// A request and who it comes from. The product's own requests on this host (the policy
// reload, the commands of a control request that passed the admin check) are
// trusted: they pass the admin check without credentials, and nothing in the shared
// block changes to let them. Every other request names its requester: the address of
// the host it came from (host order; 0 for a caller on this host, such as a tool) and
// the credentials of its header, still enciphered, which the admin check tries.
//
// A caller never travels: a request sent to another host is that host's requester,
// with the address of the connection it came on.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "rpc/header.h"

namespace qvt::rpc {

class Caller {
 public:
  using Credential = std::array<std::uint8_t, 32>;

  static Caller Trusted() {
    Caller c;
    c.trusted_ = true;
    return c;
  }
  static Caller Requester(std::uint32_t address, const std::uint8_t* userID,
                          const std::uint8_t* password) {
    Caller c;
    c.address_ = address;
    std::memcpy(c.userID_.data(), userID, c.userID_.size());
    std::memcpy(c.password_.data(), password, c.password_.size());
    return c;
  }
  static Caller Requester(std::uint32_t address, const RpcHeader& header) {
    return Requester(address, header.UserID, header.Password);
  }

  bool trusted() const { return trusted_; }
  std::uint32_t address() const { return address_; }
  const Credential& userID() const { return userID_; }
  const Credential& password() const { return password_; }

 private:
  Caller() = default;

  bool trusted_ = false;
  std::uint32_t address_ = 0;
  Credential userID_{};
  Credential password_{};
};

// A request as a host handles it: who it comes from, its header (host order) and
// its Count x RecSize bytes of payload (host order).
struct Request {
  Caller caller;
  RpcHeader header;
  std::span<const std::uint8_t> payload;
};

}  // namespace qvt::rpc
