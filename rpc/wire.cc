/*
 * Builds the headers this host sends and fills in their credentials. RequestHeader starts from
 * BareRequestHeader and, when a common vector exists, adds this host's version, OS and flags;
 * ResponseHeader and PreparedResponse each build on the one before. CipherKeys reads the key
 * settings once, on first use, over the built-in keys, and SetCredentials enciphers with them.
 */
#include "rpc/wire.h"

#include <cstring>

#include "common/cv.h"
#include "common/infofile.h"
#include "common/settings.h"

namespace qvt::rpc {

RpcHeader RequestHeader(std::uint8_t type, std::uint32_t count, std::uint32_t recSize) {
  RpcHeader h = BareRequestHeader(type, count, recSize);
  if (const COMMONVECTOR* cv = pCommonVector) {
    h.VersInfo = CvLoad(cv->VersInfo);
    h.OSInfo = CvLoad(cv->OSInfo);
    // HostFlags is copied byte for byte from the start of cv->Flags, as many bytes as HostFlags
    // holds.
    std::memcpy(h.HostFlags, &cv->Flags, sizeof h.HostFlags);
  }
  return h;
}

RpcHeader ResponseHeader(const RpcHeader& request, std::uint32_t count, std::uint32_t recSize) {
  // Count and RecSize are the response's own, and Flags bit 0 follows the type table rather than
  // the request.
  RpcHeader h = RequestHeader(request.Type, count, recSize);
  h.Kind = 'S';
  return h;
}

RpcHeader PreparedResponse(const RpcHeader& request) {
  RpcHeader h = ResponseHeader(request, 0, 0);
  // This replaces the table's bit with the request's own bit 0.
  h.Flags = request.Flags & 1;
  // Stays -2 until a handler or the transport sets another RC.
  h.RC = RPC_FAILED;
  return h;
}

namespace {

// The built-in keys: the starting value of each key, and what CredentialKeysAreTheProducts
// compares against.
constexpr Keys kProductKeys = {{0x43, 0x6F, 0x6D, 0x70, 0x61, 0x63, 0x74, 0x61},
                               {0x43, 0x6C, 0x6F, 0x61, 0x6B, 0x65, 0x72, 0x21},
                               {0x4C, 0x6F, 0x63, 0x51, 0x56}};

}  // namespace

bool CredentialKeysAreTheProducts(const Keys& keys) {
  return std::memcmp(keys.userID, kProductKeys.userID, sizeof keys.userID) == 0 ||
         std::memcmp(keys.password, kProductKeys.password, sizeof keys.password) == 0;
}

const Keys& CipherKeys() {
  // A function-local static is initialised once on first call, so settings changed later have no
  // effect in this process.
  static const Keys keys = [] {
    Keys k = kProductKeys;
    const Profile settings = LoadSettings();
    HexKeySetting(settings, "UserIDKey", k.userID, sizeof k.userID);
    HexKeySetting(settings, "PasswordKey", k.password, sizeof k.password);
    HexKeySetting(settings, "LocationKey", k.location, sizeof k.location);
    return k;
  }();
  return keys;
}

void SetCredentials(RpcHeader* header, const char* userID, const char* password) {
  // Zeroing first pads short credentials with zeros and leaves nothing of an earlier value;
  // strnlen caps each copy at the field size without needing a terminator.
  std::memset(header->UserID, 0, sizeof header->UserID);
  std::memset(header->Password, 0, sizeof header->Password);
  std::memcpy(header->UserID, userID, strnlen(userID, sizeof header->UserID));
  std::memcpy(header->Password, password, strnlen(password, sizeof header->Password));
  header->UserIDEnd = 0;
  header->PasswordEnd = 0;
  QVT_FieldCipher(0, CipherKeys().userID, header->UserID, sizeof header->UserID);
  QVT_FieldCipher(0, CipherKeys().password, header->Password, sizeof header->Password);
}

}  // namespace qvt::rpc
