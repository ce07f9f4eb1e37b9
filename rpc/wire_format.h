// The wire of the request protocol without the runtime: the header, every payload
// record and the datagram messages, each a struct held in host byte order whose
// offsets are checked at compile time, the byte order each travels in, the type
// table, and the receiving of a header with its compatibility check. It depends on
// nothing of the product (no common vector, no settings, no trace), so that a program
// without the product, the demo client, speaks the protocol with the same definitions;
// wire.h adds what a host of the product puts in (its identity, the credential keys).
//
// Payloads are held in memory as their records are, in host order; on the wire the
// fields that NetLayout<Record> lists travel big-endian and every other byte as it
// is. The conversion of a whole payload by request type and kind is derived from
// those layouts.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/host_bits.h"
#include "common/io.h"
#include "rpc/header.h"

namespace qvt::rpc {

// The compatibility level of this release (bits 8-12 of VersInfo). A peer of another
// level is not talked to.
inline constexpr int kCompatLevel = 2;
// How much of a header has arrived when its level is checked.
inline constexpr std::size_t kCompatCheckBytes = 32;
inline constexpr int CompatLevel(std::uint16_t versInfo) { return (versInfo >> 8) & 0x1F; }

// The largest payload the protocol carries in one message, whatever its type.
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 24;
inline constexpr std::size_t kDatagramMax = 65507;
// Bytes 0 to 31 of a datagram message travel in the clear, the rest scrambled.
inline constexpr std::size_t kDatagramClearBytes = 32;

// ---------------------------------------------------------------------------------
// The header.

// As it travels: big-endian, byte by byte.
void EncodeHeader(const RpcHeader& header, std::uint8_t (&out)[kRpcHeaderSize]);
void DecodeHeader(const std::uint8_t* in, RpcHeader* header);

// As the kernel component takes it: the header's own bytes, host order.
using HeaderImage = std::array<std::uint8_t, kRpcHeaderSize>;
HeaderImage ImageOf(const RpcHeader& header);
RpcHeader FromImage(const std::uint8_t* image);

// A header as it may be dumped: UserID and Password zeroed. Their keys are often the
// product's own, so a dump of them would give the password away.
RpcHeader Redacted(const RpcHeader& header);
// The same for the first kRpcHeaderSize bytes of a message (any byte order), in place.
void RedactImage(std::span<std::uint8_t> message);

// Count x RecSize, or nullopt when it passes kMaxPayload.
std::optional<std::size_t> PayloadLength(const RpcHeader& header);

// ---------------------------------------------------------------------------------
// Request types: what the protocol fixes for each.

struct TypeInfo {
  std::uint8_t type;
  bool flag;                  // Flags bit 0 of its response (and of the requests made here)
  bool admin;                 // passes the admin check before its handler runs
  bool datagram;              // travels as a datagram message, never on a stream
  std::size_t requestBound;   // most payload a request of this type may carry
  std::size_t responseBound;  // most payload its response may bring
};

// The type's row, or null for a type the protocol does not know.
const TypeInfo* FindType(std::uint8_t type);

// A requester's header that names no host: zero, Eye "TRPC", Kind 'Q', Type, Flags
// bit 0 as the type table says, Count and RecSize. wire.h's RequestHeader adds this
// host's VersInfo, OSInfo and HostFlags.
RpcHeader BareRequestHeader(std::uint8_t type, std::uint32_t count, std::uint32_t recSize);

// UserID and Password: 32 bytes each, enciphered (wire.h).
inline constexpr std::size_t kCredentialSize = 32;

// ---------------------------------------------------------------------------------
// Payload records, host order.

// The key of a runtime session: two addresses with their ports and the protocol (the
// layout of ADDRPAIR).
struct SessionKey {
  std::uint32_t Addr1;
  std::uint16_t Port1;
  std::uint8_t Reserved6[2];
  std::uint32_t Addr2;
  std::uint16_t Port2;
  std::uint8_t Reserved14[2];
  std::uint16_t Protocol;
  std::uint8_t Reserved18[2];
};

// 'H' response.
struct HostInfoRecord {
  std::uint16_t VersInfo;
  std::uint16_t OSInfo;
  std::uint8_t HostFlags[4];  // bytes, never swapped
  std::uint16_t KernelVersion;
  std::uint16_t KernelOSInfo;
  std::uint32_t KernelFlags;  // bit 0 International; travels as it is
  char OSString[16];
  std::uint8_t AdminSet;  // 1 when AdminUserID is set
  std::uint8_t Reserved33[3];
  std::uint32_t Features;
  std::uint8_t Reserved40[56];
};

// 'N' response: the kernel component's statistics block (the common vector's
// counters in their order), then this host's time.
struct ReportRecord {
  std::uint32_t LastResetTime;
  std::uint32_t TotalCH, TotalCH_Gig;
  std::uint32_t TotalMH, TotalMH_Gig;
  std::uint32_t TotalPackets, TotalPackets_Gig;
  std::uint32_t ReducedPackets, ReducedPackets_Gig;
  std::uint32_t CompactaPackets, CompactaPackets_Gig;
  std::uint32_t TotalBytes, TotalBytes_Gig;
  std::uint32_t CompressedBytes, CompressedBytes_Gig;
  std::uint32_t CompactaBytes, CompactaBytes_Gig;
  std::uint32_t CloakerBytes, CloakerBytes_Gig;
  std::uint32_t TotalCantCompressPackets;
  std::uint32_t TotalSkipCompressPackets;
  std::uint32_t TotalTCPSessions;
  std::uint32_t TotalUDPSessions;
  std::uint32_t TotalMarlinSessions;
  std::uint32_t TotalNonMarlinSessions;
  std::uint32_t CloakerSessions;
  std::uint32_t CompactaSessions;
  std::uint32_t Unused108[4];
  std::uint32_t CurrentTime;  // seconds since 1970
  std::uint8_t Reserved128[16];
};
// The part of the report record that the kernel component fills.
inline constexpr std::size_t kStatisticsSize = 124;

// 'R' request and response record.
struct RuntimeRequest {
  std::uint32_t MostRecords;
};
struct RuntimeRecord {
  SessionKey Key;
  std::uint32_t Counters[10];
  std::uint8_t Reserved60[36];
  std::uint16_t Word96;
  std::uint16_t Word98;
  std::uint16_t Word100;
  std::uint8_t Reserved102[18];
};
inline constexpr std::uint32_t kMaxRuntimeRecords = 2000;

// 'T' and 'A' requests name a session; 'T' answers with its details, 'A' with 16
// bytes that travel as they are.
struct DetailRecord {
  SessionKey Key;
  std::uint32_t Group20[5];
  std::uint16_t Word40;
  std::uint8_t Reserved42[2];
  std::uint32_t Group44[6];
  std::uint16_t Word68;
  std::uint8_t Reserved70[2];
  std::uint32_t Group72[8];
  std::uint16_t Word104;
  std::uint8_t Reserved106[42];
  std::uint16_t Word148;
  std::uint16_t Word150;
  std::uint16_t Word152;
  std::uint8_t Reserved154[34];
};
inline constexpr std::uint32_t kAlterRecordSize = 16;

// 'D' request and response.
struct DiscoveryRequest {
  SessionKey Key;
  std::uint8_t Reserved20[2];
  std::uint16_t Word22;
  std::uint16_t Word24;
  std::uint8_t Reserved26[2];
};
struct DiscoveryRecord {
  SessionKey Key;
  std::uint16_t Word20;
  std::uint8_t Reserved22[2];
  std::uint16_t Word24;
  std::uint16_t Word26;
  std::uint8_t Reserved28[20];
  std::uint16_t Word48;
  std::uint16_t Word50;
  std::uint8_t Reserved52[8];
};

// 'L' request: the most bytes of the log wanted.
struct GetLogRequest {
  std::uint32_t Limit;
};
// The most bytes a file request ('G', 'L') returns.
inline constexpr std::uint32_t kMaxFileBytes = 40000;

// 'C' request.
struct ClearCacheRecord {
  std::uint32_t Address;  // host order; 0 every host
  std::uint8_t Global;
  std::uint8_t HostCache;
  std::uint8_t Reserved6[18];
};

// 'M' request.
struct UserMessageRecord {
  char Text[248];  // NUL-terminated
  std::uint32_t MessageType;
};

// 'B' request: three NUL-terminated strings.
struct ControlRecord {
  char Command[64];
  char Argument1[64];
  char Argument2[64];
};

// Datagram payloads (the 128 bytes after the header).
struct ClearCacheMessage {  // 'J'
  std::uint32_t Hosts[6];   // a zero entry ends the list
  std::uint8_t Global;
  std::uint8_t HostCache;
  std::uint8_t Reserved26[102];
};
struct BootMessage {  // 'O'
  std::uint8_t Unused0[16];
  std::uint32_t Value16;
  std::uint32_t Addresses[6];  // the booting host's own; a zero entry ends the list
  std::uint8_t Reserved44[84];
};
inline constexpr std::uint32_t kDatagramRecordSize = 128;
// The payload bytes of a boot message that its handler reads.
inline constexpr std::size_t kBootMessageBytes =
    offsetof(BootMessage, Addresses) + sizeof BootMessage::Addresses;
inline constexpr std::size_t kDatagramMessageSize = kRpcHeaderSize + kDatagramRecordSize;

// Every record's layout is a binary interface with other hosts and with the kernel
// component.
#define QVT_WIRE_CHECK(Record, field, offset) \
  static_assert(offsetof(Record, field) == (offset), #Record "." #field " offset")
QVT_WIRE_CHECK(SessionKey, Port1, 4);
QVT_WIRE_CHECK(SessionKey, Addr2, 8);
QVT_WIRE_CHECK(SessionKey, Port2, 12);
QVT_WIRE_CHECK(SessionKey, Protocol, 16);
static_assert(sizeof(SessionKey) == 20);
QVT_WIRE_CHECK(HostInfoRecord, OSInfo, 2);
QVT_WIRE_CHECK(HostInfoRecord, HostFlags, 4);
QVT_WIRE_CHECK(HostInfoRecord, KernelVersion, 8);
QVT_WIRE_CHECK(HostInfoRecord, KernelOSInfo, 10);
QVT_WIRE_CHECK(HostInfoRecord, KernelFlags, 12);
QVT_WIRE_CHECK(HostInfoRecord, OSString, 16);
QVT_WIRE_CHECK(HostInfoRecord, AdminSet, 32);
QVT_WIRE_CHECK(HostInfoRecord, Features, 36);
static_assert(sizeof(HostInfoRecord) == 96);
QVT_WIRE_CHECK(ReportRecord, TotalCH, 4);
QVT_WIRE_CHECK(ReportRecord, CompressedBytes_Gig, 56);
QVT_WIRE_CHECK(ReportRecord, CompactaBytes, 60);
QVT_WIRE_CHECK(ReportRecord, TotalCantCompressPackets, 76);
QVT_WIRE_CHECK(ReportRecord, CompactaSessions, 104);
QVT_WIRE_CHECK(ReportRecord, CurrentTime, kStatisticsSize);
static_assert(sizeof(ReportRecord) == 144);
QVT_WIRE_CHECK(RuntimeRecord, Counters, 20);
QVT_WIRE_CHECK(RuntimeRecord, Word96, 96);
QVT_WIRE_CHECK(RuntimeRecord, Word100, 100);
static_assert(sizeof(RuntimeRecord) == 120);
QVT_WIRE_CHECK(DetailRecord, Group20, 20);
QVT_WIRE_CHECK(DetailRecord, Word40, 40);
QVT_WIRE_CHECK(DetailRecord, Group44, 44);
QVT_WIRE_CHECK(DetailRecord, Word68, 68);
QVT_WIRE_CHECK(DetailRecord, Group72, 72);
QVT_WIRE_CHECK(DetailRecord, Word104, 104);
QVT_WIRE_CHECK(DetailRecord, Word148, 148);
QVT_WIRE_CHECK(DetailRecord, Word152, 152);
static_assert(sizeof(DetailRecord) == 188);
QVT_WIRE_CHECK(DiscoveryRequest, Word22, 22);
QVT_WIRE_CHECK(DiscoveryRequest, Word24, 24);
QVT_WIRE_CHECK(DiscoveryRecord, Word20, 20);
QVT_WIRE_CHECK(DiscoveryRecord, Word24, 24);
QVT_WIRE_CHECK(DiscoveryRecord, Word26, 26);
QVT_WIRE_CHECK(DiscoveryRecord, Word48, 48);
QVT_WIRE_CHECK(DiscoveryRecord, Word50, 50);
static_assert(sizeof(DiscoveryRecord) == 60);
QVT_WIRE_CHECK(ClearCacheRecord, Global, 4);
QVT_WIRE_CHECK(ClearCacheRecord, HostCache, 5);
static_assert(sizeof(ClearCacheRecord) == 24);
QVT_WIRE_CHECK(UserMessageRecord, MessageType, 248);
static_assert(sizeof(UserMessageRecord) == 252);
QVT_WIRE_CHECK(ControlRecord, Argument1, 64);
QVT_WIRE_CHECK(ControlRecord, Argument2, 128);
static_assert(sizeof(ControlRecord) == 192);
// Datagram payload offsets count from the start of the payload (message offset - 124).
QVT_WIRE_CHECK(ClearCacheMessage, Global, 148 - kRpcHeaderSize);
QVT_WIRE_CHECK(ClearCacheMessage, HostCache, 149 - kRpcHeaderSize);
static_assert(sizeof(ClearCacheMessage) == kDatagramRecordSize);
QVT_WIRE_CHECK(BootMessage, Value16, 140 - kRpcHeaderSize);
QVT_WIRE_CHECK(BootMessage, Addresses, 144 - kRpcHeaderSize);
static_assert(sizeof(BootMessage) == kDatagramRecordSize);
#undef QVT_WIRE_CHECK

// ---------------------------------------------------------------------------------
// Byte order.

// Fields of one width, one after the other, that travel big-endian.
struct NetField {
  std::uint16_t offset;
  std::uint8_t width;  // 2 or 4
  std::uint8_t count;
};

// Which fields of Record travel big-endian; wire.cc lists them for each record by
// member, so that they follow the struct.
template <class Record>
struct NetLayout;

#define QVT_RECORD_LAYOUT(Record)                  \
  template <>                                      \
  struct NetLayout<Record> {                       \
    static const std::span<const NetField> fields; \
  }
QVT_RECORD_LAYOUT(RpcHeader);
QVT_RECORD_LAYOUT(SessionKey);
QVT_RECORD_LAYOUT(HostInfoRecord);
QVT_RECORD_LAYOUT(ReportRecord);
QVT_RECORD_LAYOUT(RuntimeRequest);
QVT_RECORD_LAYOUT(RuntimeRecord);
QVT_RECORD_LAYOUT(DetailRecord);
QVT_RECORD_LAYOUT(DiscoveryRequest);
QVT_RECORD_LAYOUT(DiscoveryRecord);
QVT_RECORD_LAYOUT(GetLogRequest);
QVT_RECORD_LAYOUT(ClearCacheRecord);
QVT_RECORD_LAYOUT(UserMessageRecord);
QVT_RECORD_LAYOUT(ControlRecord);
QVT_RECORD_LAYOUT(ClearCacheMessage);
QVT_RECORD_LAYOUT(BootMessage);
#undef QVT_RECORD_LAYOUT

// Converts the listed fields of the bytes in place, as far as the bytes reach.
void FieldsToNet(std::span<const NetField> fields, std::span<std::uint8_t> bytes);
void FieldsToHost(std::span<const NetField> fields, std::span<std::uint8_t> bytes);

// A record as it travels, and back.
template <class Record>
std::array<std::uint8_t, sizeof(Record)> Encode(const Record& record) {
  std::array<std::uint8_t, sizeof(Record)> out;
  std::memcpy(out.data(), &record, sizeof record);
  FieldsToNet(NetLayout<Record>::fields, out);
  return out;
}
template <class Record>
Record Decode(std::span<const std::uint8_t, sizeof(Record)> wire) {
  std::array<std::uint8_t, sizeof(Record)> bytes;
  std::memcpy(bytes.data(), wire.data(), sizeof(Record));
  FieldsToHost(NetLayout<Record>::fields, bytes);
  Record record;
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

// A payload of type and kind ('Q' or 'S'), in place; the same map serves both
// directions. count is the header's Count (runtime responses repeat per record).
// Bytes beyond a record's last field, or beyond the payload, are left alone.
void PayloadToNet(std::uint8_t type, std::uint8_t kind, std::uint32_t count,
                  std::span<std::uint8_t> payload);
void PayloadToHost(std::uint8_t type, std::uint8_t kind, std::uint32_t count,
                   std::span<std::uint8_t> payload);

// A datagram message (header and payload together), in place.
void DatagramToNet(std::span<std::uint8_t> message);
void DatagramToHost(std::span<std::uint8_t> message);

// ---------------------------------------------------------------------------------
// Owned payloads.

// Payload bytes with one owner. They are malloc'd, so that the entry points that hand
// a payload out as a plain pointer (freed by the caller) give it up without a copy.
class Payload {
 public:
  Payload() = default;
  // size zeroed bytes, or nullopt when memory is short.
  static std::optional<Payload> Allocate(std::size_t size);

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

  // Keeps the first size bytes (size at most size()); false when memory is short,
  // leaving the payload as it was.
  bool Shrink(std::size_t size);
  void Reset() { *this = Payload(); }
  // Gives the bytes up to a caller who frees them; null when empty.
  std::uint8_t* Release();

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

// A record out of a payload; what the payload lacks of it is zero.
template <class Record>
Record RecordFrom(std::span<const std::uint8_t> payload) {
  Record record{};
  if (!payload.empty()) {
    std::memcpy(&record, payload.data(), std::min(payload.size(), sizeof record));
  }
  return record;
}

// An answer: the response header and the payload it describes (Count x RecSize
// bytes; none unless RC is 0).
struct Response {
  RpcHeader header{};
  Payload payload;
};

// ---------------------------------------------------------------------------------
// Receiving.

// Receives length bytes into buffer before deadline, in receives of at most piece
// bytes (0: no limit). With isHeader the first kCompatCheckBytes are received first
// and the compatibility level checked: another level stops there (kOtherLevel),
// with the header's RC made -9 and its Count, RecSize and Selector 0, in network
// order, so that decoding it gives the refusal. Nothing is traced.
enum class Received { kAll, kOtherLevel, kFailed };
struct ReceiveResult {
  Received outcome;
  IoResult io;          // why it failed
  std::size_t missing;  // bytes that did not arrive
};
ReceiveResult ReceivePieces(int fd, std::uint8_t* buffer, std::size_t length, bool isHeader,
                            Deadline deadline, std::size_t piece);

}  // namespace qvt::rpc
