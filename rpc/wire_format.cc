/*
 * Converts the protocol's header and payload records between host and network byte order, and
 * holds the type table. Each record's layout is a constant array of NetField entries (offset,
 * width, count) built from the struct definitions by macros. Convert walks such a list and swaps
 * every 2- or 4-byte element in place, stopping at the first one that would overrun the buffer.
 * kConversions picks the list for a stream payload by type and kind, and ConvertDatagramPayload
 * does the same for the 'J' and 'O' datagrams. The file also encodes and decodes headers, checks
 * announced payload lengths, owns payload buffers, and receives a header in two steps so its
 * compatibility level is checked first.
 */
#include "rpc/wire_format.h"

#include <cstring>
#include <utility>

#include "common/bytes.h"

namespace qvt::rpc {
namespace {

// Strips array extents so that an array member's element size, not its whole size, sets the width.
template <class T>
using Element = std::remove_all_extents_t<T>;

// A member of Record that travels big-endian (an array: each of its elements).
#define QVT_NET(Record, member)                                                               \
  NetField {                                                                                  \
    static_cast<std::uint16_t>(offsetof(Record, member)),                                     \
        static_cast<std::uint8_t>(sizeof(Element<decltype(std::declval<Record&>().member)>)), \
        static_cast<std::uint8_t>(sizeof(std::declval<Record&>().member) /                    \
                                  sizeof(Element<decltype(std::declval<Record&>().member)>))  \
  }
// The 4-byte members from first to last, one after the other.
#define QVT_NET_RUN(Record, first, last)                                                      \
  NetField {                                                                                  \
    static_cast<std::uint16_t>(offsetof(Record, first)), 4,                                   \
        static_cast<std::uint8_t>((offsetof(Record, last) - offsetof(Record, first)) / 4 + 1) \
  }
// The five fields of a record's embedded session Key, in the same order as kSessionKey.
#define QVT_NET_KEY(Record)                                                           \
  QVT_NET(Record, Key.Addr1), QVT_NET(Record, Key.Port1), QVT_NET(Record, Key.Addr2), \
      QVT_NET(Record, Key.Port2), QVT_NET(Record, Key.Protocol)

// Only these header members are swapped; any member not listed travels byte for byte.
constexpr NetField kHeader[] = {
    QVT_NET(RpcHeader, RC),       QVT_NET(RpcHeader, VersInfo), QVT_NET(RpcHeader, OSInfo),
    QVT_NET(RpcHeader, SrcAddr),  QVT_NET(RpcHeader, Count),    QVT_NET(RpcHeader, RecSize),
    QVT_NET(RpcHeader, Selector),
};
constexpr NetField kSessionKey[] = {
    QVT_NET(SessionKey, Addr1), QVT_NET(SessionKey, Port1),    QVT_NET(SessionKey, Addr2),
    QVT_NET(SessionKey, Port2), QVT_NET(SessionKey, Protocol),
};
constexpr NetField kHostInfo[] = {
    QVT_NET(HostInfoRecord, VersInfo),      QVT_NET(HostInfoRecord, OSInfo),
    QVT_NET(HostInfoRecord, KernelVersion), QVT_NET(HostInfoRecord, KernelOSInfo),
    QVT_NET(HostInfoRecord, Features),
};
// QVT_NET_RUN covers every 4-byte member from LastResetTime to CompactaSessions as one run of
// (offset difference / 4) + 1 words, so members 36 bytes apart make ten.
constexpr NetField kReport[] = {
    QVT_NET_RUN(ReportRecord, LastResetTime, CompactaSessions),
    QVT_NET(ReportRecord, CurrentTime),
};
constexpr NetField kRuntimeRequest[] = {QVT_NET(RuntimeRequest, MostRecords)};
// Counters is an array, so QVT_NET gives it a single entry whose count is the array length.
constexpr NetField kRuntime[] = {
    QVT_NET_KEY(RuntimeRecord),      QVT_NET(RuntimeRecord, Counters),
    QVT_NET(RuntimeRecord, Word96),  QVT_NET(RuntimeRecord, Word98),
    QVT_NET(RuntimeRecord, Word100),
};
constexpr NetField kDetail[] = {
    QVT_NET_KEY(DetailRecord),      QVT_NET(DetailRecord, Group20), QVT_NET(DetailRecord, Word40),
    QVT_NET(DetailRecord, Group44), QVT_NET(DetailRecord, Word68),  QVT_NET(DetailRecord, Group72),
    QVT_NET(DetailRecord, Word104), QVT_NET(DetailRecord, Word148), QVT_NET(DetailRecord, Word150),
    QVT_NET(DetailRecord, Word152),
};
constexpr NetField kDiscoveryRequest[] = {
    QVT_NET_KEY(DiscoveryRequest),
    QVT_NET(DiscoveryRequest, Word22),
    QVT_NET(DiscoveryRequest, Word24),
};
constexpr NetField kDiscovery[] = {
    QVT_NET_KEY(DiscoveryRecord),     QVT_NET(DiscoveryRecord, Word20),
    QVT_NET(DiscoveryRecord, Word24), QVT_NET(DiscoveryRecord, Word26),
    QVT_NET(DiscoveryRecord, Word48), QVT_NET(DiscoveryRecord, Word50),
};
constexpr NetField kGetLog[] = {QVT_NET(GetLogRequest, Limit)};
constexpr NetField kClearCache[] = {QVT_NET(ClearCacheRecord, Address)};
constexpr NetField kUserMessage[] = {QVT_NET(UserMessageRecord, MessageType)};
constexpr NetField kClearCacheMessage[] = {QVT_NET(ClearCacheMessage, Hosts)};
constexpr NetField kBootMessage[] = {QVT_NET(BootMessage, Value16),
                                     QVT_NET(BootMessage, Addresses)};

#undef QVT_NET_KEY
#undef QVT_NET_RUN
#undef QVT_NET

// The payload of each type and kind that has fields in network order. A runtime
// response is a row of records, each converted alike.
struct Conversion {
  std::uint8_t type;
  std::uint8_t kind;
  std::span<const NetField> fields;
  std::size_t repeat;  // record size when the payload repeats the record; 0 once
};

// A type and kind pair that is not listed carries its payload unconverted; only the 'R' response
// repeats its record.
const Conversion kConversions[] = {
    {'R', 'Q', kRuntimeRequest, 0},   {'R', 'S', kRuntime, sizeof(RuntimeRecord)},
    {'D', 'Q', kDiscoveryRequest, 0}, {'D', 'S', kDiscovery, 0},
    {'N', 'S', kReport, 0},           {'H', 'S', kHostInfo, 0},
    {'T', 'Q', kSessionKey, 0},       {'T', 'S', kDetail, 0},
    {'A', 'Q', kSessionKey, 0},       {'L', 'Q', kGetLog, 0},
    {'C', 'Q', kClearCache, 0},       {'M', 'Q', kUserMessage, 0},
};

void Convert(std::span<const NetField> fields, std::span<std::uint8_t> bytes, bool toNet) {
  for (const NetField& f : fields) {
    for (std::size_t i = 0; i < f.count; ++i) {
      // Example: a field at offset 8 with width 4 and count 3 covers 8, 12 and 16; over a 14-byte
      // buffer it swaps the word at 8 and returns at 12.
      const std::size_t at = f.offset + i * f.width;
      // Fields are in ascending order: the first that does not fit ends the record.
      if (at + f.width > bytes.size()) return;
      std::uint8_t* p = bytes.data() + at;
      // Any width other than 4 is treated as 2. One way reads the host value and stores it
      // big-endian, the other reads big-endian and stores it in host order, so one list serves
      // both directions.
      if (f.width == 4) {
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

void ConvertPayload(std::uint8_t type, std::uint8_t kind, std::uint32_t count,
                    std::span<std::uint8_t> payload, bool toNet) {
  // An empty payload is left alone.
  if (payload.empty()) return;
  for (const Conversion& c : kConversions) {
    if (c.type != type || c.kind != kind) continue;
    // Only the first matching row is used.
    if (c.repeat == 0) return Convert(c.fields, payload, toNet);
    // Converts at most count records, and only whole ones: with a count of 3 over 2.5 records of
    // bytes, two are converted.
    for (std::size_t r = 0; r < count && (r + 1) * c.repeat <= payload.size(); ++r) {
      Convert(c.fields, payload.subspan(r * c.repeat, c.repeat), toNet);
    }
    return;
  }
}

// Any other type leaves the payload as it is; the callers convert the header.
void ConvertDatagramPayload(std::uint8_t type, std::span<std::uint8_t> payload, bool toNet) {
  if (type == 'J') Convert(kClearCacheMessage, payload, toNet);
  if (type == 'O') Convert(kBootMessage, payload, toNet);
}

// Every request type. The bounds keep what a peer may make this host allocate small;
// the largest are the policy file and the runtime table.
constexpr std::size_t kSmallRecord = 256;
constexpr std::size_t kDefaultResponse = 4096;
// FindType returns the first row for a type. A type with no row gets Flags 0 from
// BareRequestHeader and a 4096-byte response bound from ReceiveAnswer, which applies the same
// bound to the zero bound of 'J' and 'O'.
constexpr TypeInfo kTypes[] = {
    {'A', true, true, false, kSmallRecord, kDefaultResponse},
    {'B', true, true, false, sizeof(ControlRecord), kDefaultResponse},
    {'C', false, false, false, kSmallRecord, kDefaultResponse},
    {'D', false, false, false, kSmallRecord, kDefaultResponse},
    {'E', true, true, false, 0, kDefaultResponse},
    {'G', true, true, false, 0, kMaxFileBytes},
    {'H', true, false, false, kSmallRecord, kDefaultResponse},
    {'L', true, true, false, sizeof(GetLogRequest), kMaxFileBytes},
    {'M', false, false, false, sizeof(UserMessageRecord), kDefaultResponse},
    {'N', true, true, false, kSmallRecord, kDefaultResponse},
    {'R', true, true, false, sizeof(RuntimeRequest),
     std::size_t{kMaxRuntimeRecords} * sizeof(RuntimeRecord)},
    {'S', true, true, false, std::size_t{1} << 20, kDefaultResponse},
    {'T', true, true, false, kSmallRecord, kDefaultResponse},
    {'X', true, true, false, 0, kDefaultResponse},
    {'c', false, false, false, 4096, kDefaultResponse},
    {'J', false, false, true, kDatagramRecordSize, 0},
    {'O', false, false, true, kDatagramRecordSize, 0},
};

}  // namespace

// Publishes each layout through NetLayout for FieldsToNet and FieldsToHost; ControlRecord has an
// empty list, so its bytes are never swapped.
const std::span<const NetField> NetLayout<RpcHeader>::fields = kHeader;
const std::span<const NetField> NetLayout<SessionKey>::fields = kSessionKey;
const std::span<const NetField> NetLayout<HostInfoRecord>::fields = kHostInfo;
const std::span<const NetField> NetLayout<ReportRecord>::fields = kReport;
const std::span<const NetField> NetLayout<RuntimeRequest>::fields = kRuntimeRequest;
const std::span<const NetField> NetLayout<RuntimeRecord>::fields = kRuntime;
const std::span<const NetField> NetLayout<DetailRecord>::fields = kDetail;
const std::span<const NetField> NetLayout<DiscoveryRequest>::fields = kDiscoveryRequest;
const std::span<const NetField> NetLayout<DiscoveryRecord>::fields = kDiscovery;
const std::span<const NetField> NetLayout<GetLogRequest>::fields = kGetLog;
const std::span<const NetField> NetLayout<ClearCacheRecord>::fields = kClearCache;
const std::span<const NetField> NetLayout<UserMessageRecord>::fields = kUserMessage;
const std::span<const NetField> NetLayout<ControlRecord>::fields = {};
const std::span<const NetField> NetLayout<ClearCacheMessage>::fields = kClearCacheMessage;
const std::span<const NetField> NetLayout<BootMessage>::fields = kBootMessage;

void FieldsToNet(std::span<const NetField> fields, std::span<std::uint8_t> bytes) {
  Convert(fields, bytes, true);
}

void FieldsToHost(std::span<const NetField> fields, std::span<std::uint8_t> bytes) {
  Convert(fields, bytes, false);
}

// Copies the struct's bytes and swaps only the copy, leaving header unchanged.
void EncodeHeader(const RpcHeader& header, std::uint8_t (&out)[kRpcHeaderSize]) {
  std::memcpy(out, &header, kRpcHeaderSize);
  Convert(kHeader, out, true);
}

// Works on a local copy, so in needs no particular alignment and is never written.
void DecodeHeader(const std::uint8_t* in, RpcHeader* header) {
  std::uint8_t bytes[kRpcHeaderSize];
  std::memcpy(bytes, in, kRpcHeaderSize);
  Convert(kHeader, bytes, false);
  std::memcpy(header, bytes, kRpcHeaderSize);
}

// A raw copy in host order; nothing is converted.
HeaderImage ImageOf(const RpcHeader& header) {
  HeaderImage image;
  std::memcpy(image.data(), &header, kRpcHeaderSize);
  return image;
}

RpcHeader FromImage(const std::uint8_t* image) {
  RpcHeader header;
  std::memcpy(&header, image, kRpcHeaderSize);
  return header;
}

// Zeroes both credential fields in a copy, for dumps and traces.
RpcHeader Redacted(const RpcHeader& header) {
  RpcHeader shown = header;
  std::memset(shown.UserID, 0, sizeof shown.UserID);
  std::memset(shown.Password, 0, sizeof shown.Password);
  return shown;
}

// Does the same in place on a raw message; a message shorter than a header is left alone.
void RedactImage(std::span<std::uint8_t> message) {
  if (message.size() < kRpcHeaderSize) return;
  std::memset(message.data() + offsetof(RpcHeader, UserID), 0, sizeof RpcHeader::UserID);
  std::memset(message.data() + offsetof(RpcHeader, Password), 0, sizeof RpcHeader::Password);
}

std::optional<std::size_t> PayloadLength(const RpcHeader& header) {
  // Computed in 64 bits so the product can't wrap: 65536 times 65536 is 4294967296, which would be
  // 0 in 32 bits, and is refused here.
  const std::uint64_t n = std::uint64_t{header.Count} * header.RecSize;
  if (n > kMaxPayload) return std::nullopt;
  return static_cast<std::size_t>(n);
}

const TypeInfo* FindType(std::uint8_t type) {
  for (const TypeInfo& row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

RpcHeader BareRequestHeader(std::uint8_t type, std::uint32_t count, std::uint32_t recSize) {
  // Every field not set below stays zero.
  RpcHeader h{};
  std::memcpy(h.Eye, "TRPC", 4);
  h.Kind = 'Q';
  h.Type = type;
  const TypeInfo* info = FindType(type);
  // A type missing from the table gets Flags 0.
  h.Flags = info != nullptr && info->flag ? 1 : 0;
  h.Count = count;
  h.RecSize = recSize;
  return h;
}

void PayloadToNet(std::uint8_t type, std::uint8_t kind, std::uint32_t count,
                  std::span<std::uint8_t> payload) {
  ConvertPayload(type, kind, count, payload, true);
}

void PayloadToHost(std::uint8_t type, std::uint8_t kind, std::uint32_t count,
                   std::span<std::uint8_t> payload) {
  ConvertPayload(type, kind, count, payload, false);
}

// The payload is converted while the image is still in host order, because Type is read from it;
// the header is encoded in place last.
void DatagramToNet(std::span<std::uint8_t> message) {
  if (message.size() < kRpcHeaderSize) return;
  RpcHeader header = FromImage(message.data());
  ConvertDatagramPayload(header.Type, message.subspan(kRpcHeaderSize), true);
  EncodeHeader(header, *reinterpret_cast<std::uint8_t(*)[kRpcHeaderSize]>(message.data()));
}

// The reverse order: the header is decoded first so Type can be read, then the payload is
// converted.
void DatagramToHost(std::span<std::uint8_t> message) {
  if (message.size() < kRpcHeaderSize) return;
  RpcHeader header;
  DecodeHeader(message.data(), &header);
  std::memcpy(message.data(), &header, kRpcHeaderSize);
  ConvertDatagramPayload(header.Type, message.subspan(kRpcHeaderSize), false);
}

// A zero size gives an empty payload, not a failure; calloc zeroes the bytes, and nullopt means
// the allocation failed.
std::optional<Payload> Payload::Allocate(std::size_t size) {
  Payload p;
  if (size == 0) return p;
  p.data_.reset(static_cast<std::uint8_t*>(std::calloc(1, size)));
  if (p.data_ == nullptr) return std::nullopt;
  p.size_ = size;
  return p;
}

// Never grows: a size at or above the current one succeeds unchanged, and zero frees the buffer.
bool Payload::Shrink(std::size_t size) {
  if (size >= size_) return true;
  if (size == 0) {
    Reset();
    return true;
  }
  auto* shrunk = static_cast<std::uint8_t*>(std::realloc(data_.get(), size));
  if (shrunk == nullptr) return false;
  (void)data_.release();
  data_.reset(shrunk);
  size_ = size;
  return true;
}

// Hands the bytes to the caller, who then owns them, and leaves the payload empty.
std::uint8_t* Payload::Release() {
  size_ = 0;
  return data_.release();
}

ReceiveResult ReceivePieces(int fd, std::uint8_t* buffer, std::size_t length, bool isHeader,
                            Deadline deadline, std::size_t piece) {
  std::size_t got = 0;
  // Only a header with room for kCompatCheckBytes is read in two steps; any other read is a single
  // ReceiveAll.
  if (isHeader && length >= kCompatCheckBytes) {
    const IoResult io = ReceiveAll(fd, buffer, kCompatCheckBytes, deadline, piece, &got);
    // A failure in the first step reports the whole length minus what arrived as missing.
    if (io != IoResult::kDone) return {Received::kFailed, io, length - got};
    const int level = CompatLevel(LoadBig16(buffer + offsetof(RpcHeader, VersInfo)));
    if (level != kCompatLevel) {
      // The RC is stored big-endian to match the still-undecoded buffer, so DecodeHeader turns it
      // into -9.
      StoreBig16(buffer + offsetof(RpcHeader, RC), static_cast<std::uint16_t>(RPC_INCOMPATIBLE));
      // Everything from Count up to UserID is zeroed, so the decoded header announces no payload.
      std::memset(buffer + offsetof(RpcHeader, Count), 0,
                  offsetof(RpcHeader, UserID) - offsetof(RpcHeader, Count));
      // The rest of the header is left unread; missing counts those bytes even though the outcome
      // counts as received.
      return {Received::kOtherLevel, IoResult::kDone, length - got};
    }
  }
  std::size_t rest = 0;
  const IoResult io = ReceiveAll(fd, buffer + got, length - got, deadline, piece, &rest);
  // missing counts against the whole length: the bytes from the first step plus those that arrived
  // here.
  if (io != IoResult::kDone) return {Received::kFailed, io, length - got - rest};
  return {Received::kAll, io, 0};
}

}  // namespace qvt::rpc
