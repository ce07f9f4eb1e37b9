#include "rpc/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/address.h"
#include "common/bytes.h"
#include "common/cv.h"
#include "common/infofile.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/handlers.h"

QVT_TRACE_MODULE("crpc");

namespace qvt {
namespace {

constexpr int kCompatLevel = 2;
constexpr int kRemoteTimeoutSeconds = 30;
constexpr std::size_t kDatagramHeaderSkew = 32;  // bytes 0-31 of a datagram stay clear
constexpr std::size_t kSmallPayload = 512;

// Every request type: its trace line, Flags bit 0, whether it passes the admin check,
// its handler (null for datagram-only types), and the most payload a request carries.
struct TypeRow {
  std::uint8_t type;
  const char* trace;
  bool flag;
  bool admin;
  RpcHandler handler;
  std::size_t requestBound;
};

constexpr TypeRow kTypes[] = {
    {'A', "Local RPC alter runtime handler from host %i", true, true, QVT_RPCAlterRuntime, 256},
    {'B', "Local RPC Control Request handler from host %i", true, true, QVT_RPCControlRequest,
     kControlRecordSize},
    {'C', "Local RPC clear cache handler from host %i", false, false, QVT_RPCKernelRequest, 256},
    {'D', "Local RPC Discovery Request handler from host %i", false, false, QVT_RPCDiscovery, 256},
    {'E', "Local RPC reset runtime handler from host %i", true, true, QVT_RPCKernelRequest, 0},
    {'G', "Local RPC Get Config handler from host %i", true, true, QVT_RPCGetConfig, 0},
    {'H', "Local RPC HostInfo Request handler from host %i", true, false, QVT_RPCHostInfo, 256},
    {'L', "Local RPC Get Log handler from host %i", true, true, QVT_RPCGetLog, 4},
    {'M', "Local user/event message handler from host %i", false, false, QVT_RPCUserMessage,
     kUserMessageRecordSize},
    {'N', "Local RPC ReportInfo Request handler from host %i", true, true, QVT_RPCReportInfo, 256},
    {'R', "Local RPC Runtime handler from host %i", true, true, QVT_RPCRuntime, 4},
    {'S', "Local RPC Set Config handler from host %i", true, true, QVT_RPCSetConfig, 1u << 20},
    {'T', "Local RPC detail runtime handler from host %i", true, true, QVT_RPCDetailRuntime, 256},
    {'X', "Local RPC Delete Log handler from host %i", true, true, QVT_RPCDeleteLog, 0},
    {'c', "Sniffer control message handler from host %i", false, false, QVT_RPCKernelRequest, 4096},
    {'J', "Local RPC clear cache message handler from host %i", false, false, nullptr, 128},
    {'O', "Local RPC boot message handler from host %i", false, false, nullptr, 128},
};

const TypeRow* FindType(std::uint8_t type) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The fields that travel in network order, as offset and width, by type and kind.
struct Field {
  std::uint16_t offset;
  std::uint8_t width;
  std::uint8_t count;  // fields of that width one after the other
};
struct ConversionRow {
  std::uint8_t type;
  std::uint8_t kind;
  std::uint16_t recordSize;  // fields repeat per record of this size; 0: once
  Field fields[12];
};

constexpr ConversionRow kConversions[] = {
    {'R', 'Q', 0, {{0, 4, 1}}},
    {'R',
     'S',
     120,
     {{0, 4, 1},
      {4, 2, 1},
      {8, 4, 1},
      {12, 2, 1},
      {16, 2, 1},
      {20, 4, 10},
      {96, 2, 1},
      {98, 2, 1},
      {100, 2, 1}}},
    {'D',
     'Q',
     0,
     {{0, 4, 1}, {4, 2, 1}, {8, 4, 1}, {12, 2, 1}, {16, 2, 1}, {22, 2, 1}, {24, 2, 1}}},
    {'D',
     'S',
     0,
     {{0, 4, 1},
      {4, 2, 1},
      {8, 4, 1},
      {12, 2, 1},
      {16, 2, 1},
      {20, 2, 1},
      {24, 2, 1},
      {26, 2, 1},
      {48, 2, 1},
      {50, 2, 1}}},
    {'N', 'S', 0, {{0, 4, 27}, {124, 4, 1}}},
    {'H', 'S', 0, {{0, 2, 1}, {2, 2, 1}, {8, 2, 1}, {10, 2, 1}, {36, 4, 1}}},
    {'T', 'Q', 0, {{0, 4, 1}, {4, 2, 1}, {8, 4, 1}, {12, 2, 1}, {16, 2, 1}}},
    {'T',
     'S',
     0,
     {{0, 4, 1},
      {4, 2, 1},
      {8, 4, 1},
      {12, 2, 1},
      {16, 2, 1},
      {20, 4, 5},
      {40, 2, 1},
      {44, 4, 6},
      {68, 2, 1},
      {72, 4, 8},
      {104, 2, 1},
      {148, 2, 3}}},
    {'A', 'Q', 0, {{0, 4, 1}, {4, 2, 1}, {8, 4, 1}, {12, 2, 1}, {16, 2, 1}}},
    {'L', 'Q', 0, {{0, 4, 1}}},
    {'C', 'Q', 0, {{0, 4, 1}}},
    {'M', 'Q', 0, {{248, 4, 1}}},
};

// Converts the fields of one record between host and network order, in place.
void ConvertFields(const Field* fields, std::uint8_t* data, std::size_t length, bool toNet) {
  for (const Field* f = fields; f->width != 0; ++f) {
    for (std::size_t i = 0; i < f->count; ++i) {
      const std::size_t at = f->offset + i * f->width;
      if (at + f->width > length) return;
      std::uint8_t* p = data + at;
      if (f->width == 4) {
        std::uint32_t v;
        if (toNet) {
          std::memcpy(&v, p, 4);
          StoreBig32(p, v);
        } else {
          v = LoadBig32(p);
          std::memcpy(p, &v, 4);
        }
      } else {
        std::uint16_t v;
        if (toNet) {
          std::memcpy(&v, p, 2);
          StoreBig16(p, v);
        } else {
          v = LoadBig16(p);
          std::memcpy(p, &v, 2);
        }
      }
    }
  }
}

void ConvertPayload(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                    std::uint8_t* payload, std::size_t length, bool toNet) {
  if (payload == nullptr) return;
  for (const ConversionRow& row : kConversions) {
    if (row.type != type || row.kind != kind) continue;
    if (row.recordSize == 0) {
      ConvertFields(row.fields, payload, length, toNet);
      return;
    }
    const std::size_t records = header != nullptr ? header->Count : 0;
    for (std::size_t r = 0; r < records && (r + 1) * row.recordSize <= length; ++r) {
      ConvertFields(row.fields, payload + r * row.recordSize, row.recordSize, toNet);
    }
    return;
  }
}

std::size_t PayloadLength(const RpcHeader& h, bool* ok) {
  const std::uint64_t n = std::uint64_t{h.Count} * h.RecSize;
  *ok = n <= (1u << 24);
  return *ok ? static_cast<std::size_t>(n) : 0;
}

// The most payload a response of type may bring.
std::size_t ResponsePayloadBound(std::uint8_t type) {
  switch (type) {
    case 'R':
      return std::size_t{kMaxRuntimeRecords} * kRuntimeRecordSize;
    case 'G':
    case 'L':
      return kMaxFileBytes;
    default:
      return 4096;
  }
}

void CommonStart(const RpcHeader& request, RpcHeader* response, void** responsePayloadOut) {
  *responsePayloadOut = nullptr;
  ResponseHeader(request, response, 0, 0);
  response->Flags = request.Flags & 1;
  response->RC = RPC_FAILED;
}

// The local-host rule, applied to every non-zero target but the broadcast address.
std::uint32_t Localised(std::uint32_t target, bool datagram) {
  if (target == 0 || target == 0xFFFFFFFF || !QVT_IsLocalAddress(target)) return target;
  if (datagram) {
    QVT_TRACE(2, "Assuming remote host is local for UDP message %i", ntohl(target));
  } else {
    QVT_TRACE(2, "Assuming remote host is local %i", ntohl(target));
  }
  return 0;
}

int LocalRequest(RpcHeader* request, void* requestPayload, RpcHeader* response,
                 void** responsePayloadOut) {
  const TypeRow* row = FindType(request->Type);
  bool ok = true;
  const std::size_t length = PayloadLength(*request, &ok);
  if (row == nullptr || row->handler == nullptr) {
    QVT_TRACE(0, "Not supported RPC request type %d from host %i", request->Type, request->SrcAddr);
    QVT_DUMP(1, request, kRpcHeaderSize);
    response->RC = RPC_UNSUPPORTED;
  } else {
    QVT_TRACE(3, RuntimeFormat{row->trace}, request->SrcAddr);
    QVT_DUMP(3, request, kRpcHeaderSize);
    if (length > 0) QVT_DUMP(4, requestPayload, static_cast<long>(length));
    bool run = !row->admin ||
               QVT_RPCAdminCheck(request, response, request->UserID, request->Password) != 0;
    if (run) {
      const std::uint8_t t = request->Type;
      if (t == 'B' || t == 'C' || t == 'E' || t == 'c') ResponseHeader(*request, response, 0, 0);
      row->handler(request, requestPayload, response, responsePayloadOut);
      bool answerOk = true;
      const std::size_t answer = PayloadLength(*response, &answerOk);
      if (*responsePayloadOut != nullptr && answer > 0) {
        QVT_DUMP(4, *responsePayloadOut, static_cast<long>(answer));
      }
    }
  }
  if (response->RC != 0) QVT_TRACE(0, "Bad RPC RC in QVT_RPC: %d", response->RC);
  return response->RC;
}

// Sends all of data in pieces of at most MaxSendTCP bytes.
bool SendPieces(int fd, const std::uint8_t* data, std::size_t length) {
  const COMMONVECTOR* cv = pCommonVector;
  const std::size_t piece =
      cv != nullptr && cv->MaxSendTCP > 0 ? static_cast<std::size_t>(cv->MaxSendTCP) : 4000;
  std::size_t left = length;
  while (left > 0) {
    ssize_t n = send(fd, data + (length - left), left < piece ? left : piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      QVT_TRACE(0, "TCP send failed on PutData %d %u %u", errno, length, left);
      return false;
    }
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects within the remote time-out; -1 with errno on failure.
int ConnectTo(std::uint32_t target, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "socket", errno);
    return -2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = target;
  addr.sin_port = htons(port);
  // Header and payload go out as separate sends; neither waits for the other's ack.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that never answers must not hold the caller for ever.
  timeval timeout{kRemoteTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The requester's address: LocalIPAddress, or the connected socket's own address
// while that is unknown (and then remembered).
std::uint32_t RequesterAddress(int fd) {
  COMMONVECTOR* cv = pCommonVector;
  std::uint32_t address = cv != nullptr ? cv->LocalIPAddress : 0;
  if (address != 0 && address != 0x7F000001) return address;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_addr.s_addr == 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "getsockname", errno);
    return address;
  }
  address = ntohl(local.sin_addr.s_addr);
  if (cv != nullptr && cv->LocalIPAddress == 0) cv->LocalIPAddress = address;
  return address;
}

int RemoteRequest(std::uint32_t target, RpcHeader* request, void* requestPayload,
                  RpcHeader* response, void** responsePayloadOut) {
  bool ok = true;
  const std::size_t length = PayloadLength(*request, &ok);
  QVT_TRACE(2, "Remote RPC request %d to host %i", request->Type, ntohl(target));
  QVT_DUMP(4, request, kRpcHeaderSize);
  if (length > 0) QVT_DUMP(4, requestPayload, static_cast<long>(length));
  response->RC = RPC_OK;
  const COMMONVECTOR* cv = pCommonVector;
  const std::uint16_t port = cv != nullptr ? cv->ProductPort : 20120;
  int fd = ok ? ConnectTo(target, port) : -2;
  if (fd == -2) {
    response->RC = RPC_TRANSPORT;
  } else if (fd < 0) {
    QVT_TRACE(0, "Unable to connect to remote TCP host %i (%d)", ntohl(target), errno);
    response->RC = RPC_CONNECT;
  } else {
    request->SrcAddr = RequesterAddress(fd);
    std::uint8_t wire[kRpcHeaderSize];
    EncodeHeader(*request, wire);
    bool sent;
    auto* payload = static_cast<std::uint8_t*>(requestPayload);
    if (length > 0) QVT_RPCToNet(request->Type, request->Kind, request, payload, length);
    if (length > 0 && length <= kSmallPayload) {
      // A small request goes out in one piece: the same bytes, one segment.
      std::uint8_t whole[kRpcHeaderSize + kSmallPayload];
      std::memcpy(whole, wire, sizeof wire);
      std::memcpy(whole + sizeof wire, payload, length);
      sent = SendPieces(fd, whole, sizeof wire + length);
    } else {
      sent = SendPieces(fd, wire, sizeof wire) && (length == 0 || SendPieces(fd, payload, length));
    }
    if (length > 0) QVT_RPCToHost(request->Type, request->Kind, request, payload, length);
    if (!sent) {
      response->RC = RPC_TRANSPORT;
    } else {
      QVT_TRACE(5, "Entering QVT_TCP_Recv");
      if (QVT_TCP_Recv(fd, wire, sizeof wire, 1) == 0) {
        response->Count = response->RecSize = 0;
        response->RC = RPC_TRANSPORT;
      } else {
        DecodeHeader(wire, response);
        bool answerOk = true;
        const std::size_t answer = PayloadLength(*response, &answerOk);
        if (!answerOk || answer > ResponsePayloadBound(response->Type)) {
          QVT_TRACE(0, "Response of %u x %u bytes refused from host %i", response->Count,
                    response->RecSize, ntohl(target));
          response->Count = response->RecSize = 0;
          response->RC = RPC_TRANSPORT;
        } else if (answer > 0) {
          auto* buffer = static_cast<std::uint8_t*>(std::malloc(answer));
          if (buffer == nullptr) {
            QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).",
                       answer, errno);
            response->Count = response->RecSize = 0;
            response->RC = RPC_FAILED;
          } else if (QVT_TCP_Recv(fd, buffer, answer, 0) == 0) {
            std::free(buffer);
            response->Count = response->RecSize = 0;
            response->RC = RPC_TRANSPORT;
          } else {
            QVT_RPCToHost(response->Type, response->Kind, response, buffer, answer);
            *responsePayloadOut = buffer;
          }
        }
        QVT_TRACE(5, "Exitting QVT_TCP_Recv");
      }
    }
    close(fd);
  }
  QVT_DUMP(4, response, kRpcHeaderSize);
  if (response->RC != 0) {
    QVT_TRACE(0, "Remote RPC request %d to %i failed (%d)", request->Type, ntohl(target),
              response->RC);
  }
  return response->RC;
}

}  // namespace

void EncodeHeader(const RpcHeader& h, std::uint8_t (&out)[kRpcHeaderSize]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, h.Eye, 4);
  out[4] = h.Kind;
  out[5] = h.Type;
  StoreBig16(out + 6, static_cast<std::uint16_t>(h.RC));
  out[8] = h.Flags;
  std::memcpy(out + 9, h.Reserved9, 3);
  StoreBig16(out + 12, h.VersInfo);
  StoreBig16(out + 14, h.OSInfo);
  std::memcpy(out + 16, h.HostFlags, 4);
  StoreBig32(out + 20, h.SrcAddr);
  std::memcpy(out + 24, h.Reserved24, 8);
  StoreBig32(out + 32, h.Count);
  StoreBig32(out + 36, h.RecSize);
  StoreBig32(out + 40, h.Selector);
  std::memcpy(out + 44, h.UserID, 32);
  out[76] = h.UserIDEnd;
  std::memcpy(out + 77, h.Reserved77, 3);
  std::memcpy(out + 80, h.Password, 32);
  out[112] = h.PasswordEnd;
  std::memcpy(out + 113, h.Reserved113, 11);
}

void DecodeHeader(const std::uint8_t* in, RpcHeader* h) {
  std::memcpy(h->Eye, in, 4);
  h->Kind = in[4];
  h->Type = in[5];
  h->RC = static_cast<std::int16_t>(LoadBig16(in + 6));
  h->Flags = in[8];
  std::memcpy(h->Reserved9, in + 9, 3);
  h->VersInfo = LoadBig16(in + 12);
  h->OSInfo = LoadBig16(in + 14);
  std::memcpy(h->HostFlags, in + 16, 4);
  h->SrcAddr = LoadBig32(in + 20);
  std::memcpy(h->Reserved24, in + 24, 8);
  h->Count = LoadBig32(in + 32);
  h->RecSize = LoadBig32(in + 36);
  h->Selector = LoadBig32(in + 40);
  std::memcpy(h->UserID, in + 44, 32);
  h->UserIDEnd = in[76];
  std::memcpy(h->Reserved77, in + 77, 3);
  std::memcpy(h->Password, in + 80, 32);
  h->PasswordEnd = in[112];
  std::memcpy(h->Reserved113, in + 113, 11);
}

bool KnownType(std::uint8_t type, bool* flag, bool* admin) {
  const TypeRow* row = FindType(type);
  if (row == nullptr) return false;
  if (flag != nullptr) *flag = row->flag;
  if (admin != nullptr) *admin = row->admin;
  return true;
}

std::size_t RequestPayloadBound(std::uint8_t type) {
  const TypeRow* row = FindType(type);
  return row != nullptr ? row->requestBound : 0;
}

RpcHeader RequestHeader(std::uint8_t type, std::uint32_t count, std::uint32_t recSize) {
  RpcHeader h{};
  std::memcpy(h.Eye, "TRPC", 4);
  h.Kind = 'Q';
  h.Type = type;
  bool flag = false;
  KnownType(type, &flag, nullptr);
  h.Flags = flag ? 1 : 0;
  if (const COMMONVECTOR* cv = pCommonVector) {
    h.VersInfo = cv->VersInfo;
    h.OSInfo = cv->OSInfo;
    std::memcpy(h.HostFlags, &cv->Flags, 4);
  }
  h.Count = count;
  h.RecSize = recSize;
  return h;
}

void ResponseHeader(const RpcHeader& request, RpcHeader* response, std::uint32_t count,
                    std::uint32_t recSize) {
  *response = RequestHeader(request.Type, count, recSize);
  response->Kind = 'S';
}

const RpcKeys& Keys() {
  static const RpcKeys keys = [] {
    RpcKeys k = {{0x43, 0x6F, 0x6D, 0x70, 0x61, 0x63, 0x74, 0x61},
                 {0x43, 0x6C, 0x6F, 0x61, 0x6B, 0x65, 0x72, 0x21},
                 {0x4C, 0x6F, 0x63, 0x51, 0x56}};
    const Profile settings = LoadSettings();
    HexKeySetting(settings, "UserIDKey", k.userID, sizeof k.userID);
    HexKeySetting(settings, "PasswordKey", k.password, sizeof k.password);
    HexKeySetting(settings, "LocationKey", k.location, sizeof k.location);
    return k;
  }();
  return keys;
}

void SetCredentials(RpcHeader* header, const char* userID, const char* password) {
  std::memset(header->UserID, 0, sizeof header->UserID);
  std::memset(header->Password, 0, sizeof header->Password);
  std::memcpy(header->UserID, userID, strnlen(userID, sizeof header->UserID));
  std::memcpy(header->Password, password, strnlen(password, sizeof header->Password));
  header->UserIDEnd = 0;
  header->PasswordEnd = 0;
  QVT_FieldCipher(0, Keys().userID, header->UserID, sizeof header->UserID);
  QVT_FieldCipher(0, Keys().password, header->Password, sizeof header->Password);
}

void HandleDatagram(std::uint8_t* message, std::size_t length, std::uint32_t sender) {
  if (length < kRpcHeaderSize || length > kDatagramMax) return;
  QVT_LocScramble(1, Keys().location, message + kDatagramHeaderSkew, length - kDatagramHeaderSkew);
  RpcHeader header;
  DecodeHeader(message, &header);
  bool ok = true;
  const std::size_t payload = PayloadLength(header, &ok);
  // Clear-cache and boot messages carry their address lists in a 128-byte record.
  const bool shortList = (header.Type == 'J' || header.Type == 'O') && payload < 128;
  if (!ok || payload != length - kRpcHeaderSize || shortList) {
    QVT_TRACE(1, "Malformed datagram message of %u bytes from %i ignored", length, sender);
    return;
  }
  QVT_UDPToHost(message, length);
  // The sender is who the datagram came from, whatever the message says.
  std::memcpy(message + offsetof(RpcHeader, SrcAddr), &sender, sizeof sender);
  QVT_UDP_RPC(0, message);
}

}  // namespace qvt

void QVT_RPCToNet(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                  std::uint8_t* payload, std::size_t length) {
  qvt::ConvertPayload(type, kind, header, payload, length, true);
}

void QVT_RPCToHost(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                   std::uint8_t* payload, std::size_t length) {
  qvt::ConvertPayload(type, kind, header, payload, length, false);
}

namespace {

// Datagram payload fields, counted from the start of the payload.
void ConvertDatagramPayload(std::uint8_t type, std::uint8_t* payload, std::size_t length,
                            bool toNet) {
  static constexpr qvt::Field kClearCache[] = {{0, 4, 6}, {0, 0, 0}};
  static constexpr qvt::Field kBoot[] = {{16, 4, 1}, {20, 4, 6}, {0, 0, 0}};
  if (type == 'J') qvt::ConvertFields(kClearCache, payload, length, toNet);
  if (type == 'O') qvt::ConvertFields(kBoot, payload, length, toNet);
}

}  // namespace

void QVT_UDPToNet(std::uint8_t* message, std::size_t length) {
  if (length < kRpcHeaderSize) return;
  RpcHeader header;
  std::memcpy(&header, message, kRpcHeaderSize);
  ConvertDatagramPayload(header.Type, message + kRpcHeaderSize, length - kRpcHeaderSize, true);
  qvt::EncodeHeader(header, *reinterpret_cast<std::uint8_t(*)[kRpcHeaderSize]>(message));
}

void QVT_UDPToHost(std::uint8_t* message, std::size_t length) {
  if (length < kRpcHeaderSize) return;
  RpcHeader header;
  qvt::DecodeHeader(message, &header);
  std::memcpy(message, &header, kRpcHeaderSize);
  ConvertDatagramPayload(header.Type, message + kRpcHeaderSize, length - kRpcHeaderSize, false);
}

int QVT_TCP_Recv(int socket, void* buffer, std::size_t length, int isHeader) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const COMMONVECTOR* cv = pCommonVector;
  const std::size_t piece =
      cv != nullptr && cv->MaxRecvTCP > 0 ? static_cast<std::size_t>(cv->MaxRecvTCP) : 4000;
  std::size_t got = 0;
  while (got < length) {
    const std::size_t missing = length - got;
    ssize_t n = recv(socket, bytes + got, missing < piece ? missing : piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      QVT_TRACE(0, "TCP receive failed on GetData %d %d %u %u", n < 0 ? errno : 0,
                static_cast<int>(n), length, missing);
      return 0;
    }
    got += static_cast<std::size_t>(n);
    if (isHeader != 0 && got >= 32) {
      const int level = (qvt::LoadBig16(bytes + 12) >> 8) & 0x1F;
      if (level != qvt::kCompatLevel) {
        QVT_TRACE(0, "Compat flags not equal %d vs. %d", level, qvt::kCompatLevel);
        qvt::StoreBig16(bytes + 6, static_cast<std::uint16_t>(RPC_INCOMPATIBLE));
        std::memset(bytes + 32, 0, 12);  // Count, RecSize, Selector
        return 1;
      }
    }
  }
  return 1;
}

int QVT_RPC(std::uint32_t target, RpcHeader* request, void* requestPayload, RpcHeader* response,
            void** responsePayloadOut) {
  qvt::CommonStart(*request, response, responsePayloadOut);
  target = qvt::Localised(target, false);
  if (target == 0) return qvt::LocalRequest(request, requestPayload, response, responsePayloadOut);
  return qvt::RemoteRequest(target, request, requestPayload, response, responsePayloadOut);
}

int QVT_UDP_RPC(std::uint32_t target, std::uint8_t* message) {
  RpcHeader header;
  std::memcpy(&header, message, kRpcHeaderSize);
  target = qvt::Localised(target, true);
  const std::size_t payload = std::size_t{header.Count} * header.RecSize;
  const std::size_t length = kRpcHeaderSize + payload;
  if (target == 0) {
    if (header.Type == 'J') {
      QVT_TRACE(3, "Local RPC clear cache message handler from host %i", header.SrcAddr);
      QVT_DUMP(3, message, 252);
      QVT_RPCClearCacheMessage(message);
    } else if (header.Type == 'O') {
      QVT_TRACE(3, "Local RPC boot message handler from host %i", header.SrcAddr);
      QVT_DUMP(3, message, 252);
      QVT_RPCBootMessage(message);
    } else {
      QVT_TRACE(0, "Not supported RPC request type %d from host %i", header.Type, header.SrcAddr);
      QVT_DUMP(1, message, 252);
    }
    return 0;
  }
  QVT_TRACE(2, "Remote RPC request %d to host %i", header.Type, ntohl(target));
  QVT_DUMP(4, message, 252);
  if (length > qvt::kDatagramMax) return RPC_TRANSPORT;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "socket", errno);
    return RPC_TRANSPORT;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "setsockopt", errno);
    close(fd);
    return RPC_TRANSPORT;
  }
  QVT_UDPToNet(message, length);
  QVT_LocScramble(0, qvt::Keys().location, message + qvt::kDatagramHeaderSkew,
                  length - qvt::kDatagramHeaderSkew);
  const COMMONVECTOR* cv = pCommonVector;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = target;
  to.sin_port = htons(cv != nullptr ? cv->ProductPort : 20120);
  const ssize_t sent = sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = errno;
  QVT_LocScramble(1, qvt::Keys().location, message + qvt::kDatagramHeaderSkew,
                  length - qvt::kDatagramHeaderSkew);
  close(fd);
  if (sent != static_cast<ssize_t>(length)) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "sendto", error);
    return RPC_TRANSPORT;
  }
  return 0;
}

void QVT_RPCSysCall(RpcHeader* request, void* requestPayload, RpcHeader* response,
                    void* responsePayload) {
  QVT_RPCCALL call{request, requestPayload, response, responsePayload};
  const int result = QVT_SysCall(qvt::kernel::kRpc, &call);
  if (result == QVT_SYS_OK) return;
  QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making RPC system call (%c:%c)", result,
             request->Kind, request->Type);
  response->RC = result == QVT_SYS_NOANSWER ? RPC_FAILED : RPC_KERNEL_REJECTED;
  response->Count = response->RecSize = 0;
}

int QVT_RPCAdminCheck(RpcHeader* request, RpcHeader* response, std::uint8_t* userID,
                      std::uint8_t* password) {
  const COMMONVECTOR* cv = pCommonVector;
  if (cv != nullptr && cv->EnableIncomingAdmin == 0 && request->SrcAddr != 0) {
    QVT_TRACE(0, "Remote admin not supported! RPC request type %d from %i", request->Type,
              request->SrcAddr);
    response->RC = RPC_ADMIN_DISABLED;
    return 0;
  }
  // Without an administrator set, only callers on this host administer it.
  const bool open = cv == nullptr || cv->AdminUserID[0] == '\0';
  if (open ? request->SrcAddr == 0 : QVT_RPCLogin(userID, password) != 0) return 1;
  // The user id stays out of the log, as the password does.
  if (QVT_IsLocalAddress(htonl(request->SrcAddr))) {
    QVT_TRACE(0, "Invalid login attempt from host '%i' for user '%s'", request->SrcAddr, "***");
  } else {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0024 Invalid login attempt from host '%i' for user '%s'",
               request->SrcAddr, "***");
  }
  response->RC = RPC_LOGIN_FAILED;
  return 0;
}
