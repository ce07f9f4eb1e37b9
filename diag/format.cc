/*
 * Expands a format into a fixed buffer. QVT_VFormat copies runs of plain text and decodes each '%'
 * or '#' directive with DecodeDirective. It hands each directive that takes an argument to Expand,
 * together with the next argument in order. Sink does all the writing and keeps one byte back for
 * the NUL that QVT_VFormat writes last, so every path ends cut and terminated. Surplus arguments
 * are ignored, and missing ones are a default FormatArg.
 */
#include "diag/format.h"

#include <cstring>
#include <optional>

#include "diag/source.h"

char QVT_cTraceStr[kTraceStrSize];

namespace qvt {
namespace {

// Appends to a fixed buffer and silently drops what does not fit, keeping one byte
// for the terminating NUL.
class Sink {
 public:
  // end_ is the last byte, kept for the NUL, so capacity must be at least 1; QVT_VFormat checks
  // this before it builds a Sink.
  Sink(char* out, std::size_t capacity) : p_(out), end_(out + capacity - 1) {}

  bool full() const { return p_ == end_; }
  char* end() const { return p_; }

  void Put(char c) {
    if (p_ != end_) *p_++ = c;
  }
  void Append(const char* s, std::size_t n) {
    std::size_t room = static_cast<std::size_t>(end_ - p_);
    if (n > room) n = room;
    std::memcpy(p_, s, n);
    p_ += n;
  }
  template <std::size_t N>
  void Append(const char (&s)[N]) {
    Append(s, N - 1);
  }
  // Copies up to the string's NUL or n characters, whichever comes first.
  void AppendString(const char* s, std::size_t n) {
    // Clamping to the room first keeps memchr within what could be written, so kNulTerminated
    // comes down to the room left.
    std::size_t room = static_cast<std::size_t>(end_ - p_);
    if (n > room) n = room;
    const void* nul = std::memchr(s, '\0', n);
    if (nul != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(nul) - s);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void AppendCString(const char* s) { Append(s, std::strlen(s)); }

  // Writes digits from the right, two at a time from kPairs: 1234 takes pair 34, then pair 12. Ten
  // characters hold the largest 32-bit value, 4294967295.
  void Unsigned(std::uint32_t v) {
    char digits[10];
    char* d = digits + sizeof digits;
    while (v >= 100) {
      d -= 2;
      std::memcpy(d, kPairs + (v % 100) * 2, 2);
      v /= 100;
    }
    if (v >= 10) {
      d -= 2;
      std::memcpy(d, kPairs + v * 2, 2);
    } else {
      *--d = static_cast<char>('0' + v);
    }
    Append(d, static_cast<std::size_t>(digits + sizeof digits - d));
  }
  void Signed(std::int32_t v) {
    std::uint32_t magnitude = static_cast<std::uint32_t>(v);
    if (v < 0) {
      Put('-');
      // Negating in unsigned keeps INT32_MIN intact: -2147483648 becomes 2147483648, which no
      // int32 could hold.
      magnitude = 0u - magnitude;
    }
    Unsigned(magnitude);
  }
  // Lower-case hexadecimal without leading zeros; "0" for zero.
  void Hex(std::uint64_t v) {
    char digits[16];
    char* d = digits + sizeof digits;
    do {
      *--d = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    Append(d, static_cast<std::size_t>(digits + sizeof digits - d));
  }
  void PrefixedHex(std::uint64_t v) {
    Append("0x");
    Hex(v);
  }
  void Ip(std::uint32_t a) {
    Unsigned(a >> 24);
    Put('.');
    Unsigned((a >> 16) & 0xFF);
    Put('.');
    Unsigned((a >> 8) & 0xFF);
    Put('.');
    Unsigned(a & 0xFF);
  }

 private:
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p_;
  char* const end_;
};

// Characters that end a run of plain text.
constexpr auto kStops = [] {
  // Text runs stop only at NUL, '%' and '#'; every other byte value is copied through as it is.
  std::array<bool, 256> stops{};
  stops['\0'] = stops['%'] = stops['#'] = true;
  return stops;
}();

const char* SocketOperationName(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "ACCEPT", "BIND",           "CLOSESOCKET", "CONNECT",   "GETSOCKOPT", "IOCTLSOCKET",
      "RECV",   "RECVFROM",       "SELECT",      "SEND",      "SENDTO",     "SETSOCKOPT",
      "SOCKET", "WSAASYNCSELECT", "WSACLEANUP",  "WSASTARTUP"};
  return code < std::size(kNames) ? kNames[code] : "***UNKNOWN***";
}

template <std::size_t N>
const char* NameOf(const char* const (&names)[N], unsigned value) {
  return value < N ? names[value] : "?UNKNOWN?";
}

// Four nibbles: bits 0-3 pick the encryption, 4-7 its option, 8-11 the compression and 12-15 its
// option. For example, 0x1102 prints Compress[Norm/Attempt] Encrypt[DES/Mandatory]. Only a word of
// 0 counts as not capable.
void AppendRule(Sink& out, std::uint16_t word) {
  static constexpr const char* kCompression[] = {"None", "Norm", "Max"};
  static constexpr const char* kEncryption[] = {"None", "LOC", "DES", "DES3"};
  static constexpr const char* kOption[] = {"Mandatory", "Attempt"};
  out.Append("Marlin[");
  out.AppendCString(word == 0 ? "NOT_CAPABLE" : "CAPABLE");
  out.Append("] Compress[");
  out.AppendCString(NameOf(kCompression, (word >> 8) & 0xF));
  out.Put('/');
  out.AppendCString(NameOf(kOption, (word >> 12) & 0xF));
  out.Append("] Encrypt[");
  out.AppendCString(NameOf(kEncryption, word & 0xF));
  out.Put('/');
  out.AppendCString(NameOf(kOption, (word >> 4) & 0xF));
  out.Put(']');
}

// Expand passes null for any argument that is not a pair, so a wrong or missing argument prints
// this marker.
void AppendAddrPair(Sink& out, const ADDRPAIR* pair) {
  if (pair == nullptr) {
    out.Append(" (BAD ADDRPAIR ADDRESS!!!)");
    return;
  }
  out.Ip(pair->Addr1);
  out.Put(':');
  out.Unsigned(pair->Port1);
  out.Append("<->");
  out.Ip(pair->Addr2);
  out.Put(':');
  out.Unsigned(pair->Port2);
  out.Put('(');
  out.AppendCString(ProtocolName(pair->Protocol));
  out.Put(')');
}

constexpr std::uint32_t kCompacta = 0x1;
constexpr std::uint32_t kCloaker = 0x2;

// The installed products' bits; none without a block.
std::optional<std::uint32_t> ProductBits() {
  // Without the block there is no features field, and callers fall back to an error text or "is".
  const unsigned char* block = diag::Block();
  if (block == nullptr) return std::nullopt;
  return diag::Field<std::uint32_t>(block, diag::g_source.features) & (kCompacta | kCloaker);
}

// Both bits or neither name both products.
const char* ProductNames() {
  const std::optional<std::uint32_t> bits = ProductBits();
  if (!bits) return "*ERROR: CV NOT INITIALIZED*";
  switch (*bits) {
    case kCompacta:
      return "Compacta";
    case kCloaker:
      return "Cloaker";
    default:
      return "Compacta and Cloaker";
  }
}

const char* ProductVerb() {
  const std::optional<std::uint32_t> bits = ProductBits();
  if (!bits) return "is";
  return *bits == kCompacta || *bits == kCloaker ? "is" : "are";
}

void Expand(Sink& out, Op op, const FormatArg& arg) {
  const std::uint32_t word = static_cast<std::uint32_t>(arg.u);
  switch (op) {
    case Op::kChar:
      // A NUL character ends the output where it stands, and later text is appended
      // at that end: it adds nothing.
      if ((word & 0xFF) != 0) out.Put(static_cast<char>(word));
      break;
    case Op::kDec:
      out.Signed(static_cast<std::int32_t>(word));
      break;
    case Op::kUns:
      out.Unsigned(word);
      break;
    case Op::kHex:
      out.PrefixedHex(word);
      break;
    case Op::kPtr:
      // An integer argument prints its low 32 bits and any other kind prints its pointer, so a
      // missing argument shows 0x0.
      out.PrefixedHex(arg.kind == ArgKind::kInt ? word : reinterpret_cast<std::uintptr_t>(arg.p));
      break;
    case Op::kPid: {
      // The process id is decimal when diag::HasNtFacilities accepts the block, and 0x-prefixed
      // hex otherwise.
      if (diag::HasNtFacilities(diag::Block())) {
        out.Signed(static_cast<std::int32_t>(word));
      } else {
        out.PrefixedHex(word);
      }
      break;
    }
    case Op::kStr:
      // A missing argument, or one of another kind, prints (null), so an integer is never read as
      // a string.
      if (arg.kind != ArgKind::kStr || arg.s == nullptr) {
        out.Append("(null)");
      } else {
        out.AppendString(arg.s, arg.len);
      }
      break;
    case Op::kSockOp:
      out.AppendCString(SocketOperationName(word));
      break;
    case Op::kIp:
      out.Ip(word);
      break;
    case Op::kAddrPair:
      AppendAddrPair(out, arg.kind == ArgKind::kPair ? arg.pair : nullptr);
      break;
    // The upper six bits of the low 16 give the OS number in decimal, and the lower ten give its
    // version in hex without 0x: 0x0C05 prints OS[3] OSvers[5].
    case Op::kOsWord:
      out.Append("OS[");
      out.Unsigned((word & 0xFFFF) >> 10);
      out.Append("] OSvers[");
      out.Hex(word & 0x3FF);
      out.Put(']');
      break;
    // Takes three, five and eight bits from the top of the low 16: 0x2A07 prints version[1]
    // compat[10] build[7].
    case Op::kVersion:
      out.Append("version[");
      out.Unsigned((word & 0xFFFF) >> 13);
      out.Append("] compat[");
      out.Unsigned((word >> 8) & 0x1F);
      out.Append("] build[");
      out.Unsigned(word & 0xFF);
      out.Put(']');
      break;
    case Op::kRule:
      AppendRule(out, static_cast<std::uint16_t>(word));
      break;
    default:
      break;
  }
}

}  // namespace

const char* ProtocolName(long protocol) {
  switch (protocol) {
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 255:
      return "ALL";
    default:
      return "?UNKNOWN?";
  }
}

}  // namespace qvt

char* QVT_VFormat(char* out, std::size_t capacity, const char* format,
                  std::span<const qvt::FormatArg> args) {
  using qvt::Op;
  if (capacity == 0) return out;
  qvt::Sink sink(out, capacity);
  const qvt::FormatArg missing{};  // stands in for arguments a run-time format lacks
  std::size_t next = 0;
  const char* p = format;
  // Stops once the buffer is full; the rest of the format and the arguments are not looked at.
  while (!sink.full()) {
    const char* run = p;
    while (!qvt::kStops[static_cast<unsigned char>(*p)]) ++p;
    sink.Append(run, static_cast<std::size_t>(p - run));
    if (*p == '\0') break;

    const qvt::Directive d = qvt::DecodeDirective(p);
    switch (d.op) {
      // A trailing '%' or '#' prints nothing and ends the expansion at the break below.
      case Op::kEnd:
        break;
      case Op::kLiteral:
        // Prints the character after the lead, so "%%" gives "%", and "%5d" gives "5" with "d"
        // then copied as text.
        sink.Put(p[1]);
        break;
      case Op::kFormatError:
        sink.Append("format error");
        break;
      case Op::kProduct:
        sink.AppendCString(qvt::ProductNames());
        break;
      case Op::kVerb:
        sink.AppendCString(qvt::ProductVerb());
        break;
      default:
        // Arguments are used in order; once they run out, each further directive gets missing, a
        // kNone zero.
        qvt::Expand(sink, d.op, next < args.size() ? args[next++] : missing);
        break;
    }
    if (d.op == Op::kEnd) break;
    p += d.length;
  }
  *sink.end() = '\0';
  return out;
}
