// The product's message formatter. Every message of the system, user-facing or
// traced, is built here, never by printf: besides a few integer and string
// conversions it prints the product's own values (addresses, address pairs, version
// and OS words, rule capability words, socket operation codes) and names the
// installed products (#P) with the verb that agrees with them (#V).
//
//   %c %d %u %x %ld %lu %lx %sd %pd %p %s %h %i %I %o %v %r    each take one argument
//   #P #V %% ## and any other %X or #X                       take none
//
// There are no widths or flags: "%5d" prints "5d". Arguments travel in a typed
// carrier; a format written as a literal is checked against its arguments at compile
// time (count and kind), so a string can never be read from an integer. A format
// known only at run time is wrapped in qvt::RuntimeFormat; there a missing or
// mismatched argument prints as 0, "(null)" or a bad address pair, never worse.
//
// Output never goes past the destination's capacity: the expansion is cut there and
// always NUL-terminated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// An address pair as the formatter (%I) and the address-pair hash keys see it.
// Addresses are IPv4 in host byte order (first octet in the most significant byte).
// Each port, and the protocol, is followed by two padding bytes.
struct ADDRPAIR {
  std::uint32_t Addr1;
  std::uint16_t Port1;
  std::uint32_t Addr2;
  std::uint16_t Port2;
  alignas(4) std::uint16_t Protocol;  // 6 TCP, 17 UDP, 255 all
};
static_assert(offsetof(ADDRPAIR, Addr2) == 8 && offsetof(ADDRPAIR, Port2) == 12 &&
              offsetof(ADDRPAIR, Protocol) == 16 && sizeof(ADDRPAIR) == 20);

// The process-wide message buffer of the trace sequence (351 characters and NUL).
inline constexpr std::size_t kTraceStrSize = 352;
extern char QVT_cTraceStr[kTraceStrSize];

namespace qvt {

// What a directive consumes, and what an argument is.
enum class ArgKind : std::uint8_t { kNone, kInt, kPtr, kStr, kPair, kNull };

// One argument in the carrier. Integers keep 64 bits; the 32-bit directives use the
// low 32 of them, as the directive table says.
struct FormatArg {
  ArgKind kind = ArgKind::kNone;
  std::size_t len = 0;  // strings: length, or kNulTerminated
  union {
    std::uint64_t u = 0;
    const void* p;
    const char* s;
    const ADDRPAIR* pair;
  };
  static constexpr std::size_t kNulTerminated = ~std::size_t{0};
};

template <class T>
constexpr ArgKind KindOf() {
  using U = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return ArgKind::kInt;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return ArgKind::kNull;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                       std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return ArgKind::kStr;
  } else if constexpr (std::is_same_v<U, const ADDRPAIR*> || std::is_same_v<U, ADDRPAIR*>) {
    return ArgKind::kPair;
  } else if constexpr (std::is_pointer_v<U>) {
    return ArgKind::kPtr;
  } else {
    static_assert(sizeof(U) == 0, "this type cannot be formatted");
    return ArgKind::kNone;
  }
}

template <class T>
FormatArg MakeArg(const T& value) {
  FormatArg a;
  a.kind = KindOf<T>();
  using U = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_enum_v<U>) {
    a.u = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U>) {
    a.u = static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.s = value.data();
    a.len = value.size();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.s = value;
    a.len = FormatArg::kNulTerminated;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.p = nullptr;
  } else {
    a.p = static_cast<const void*>(value);
  }
  return a;
}

// What the character after '%' or '#' selects.
enum class Op : std::uint8_t {
  kEnd,          // '%' or '#' at the end of the format
  kLiteral,      // "%X" or "#X": X alone
  kFormatError,  // "%l" followed by anything but d, u, x
  kProduct,      // #P
  kVerb,         // #V
  kChar,         // %c
  kDec,          // %d %ld %sd
  kUns,          // %u %lu
  kHex,          // %x %lx
  kPtr,          // %p
  kPid,          // %pd
  kStr,          // %s
  kSockOp,       // %h
  kIp,           // %i
  kAddrPair,     // %I
  kOsWord,       // %o
  kVersion,      // %v
  kRule,         // %r
};

struct Directive {
  Op op;
  int length;  // characters of the format it spans, counting the '%' or '#'
};

// Decodes the directive at p, which points at '%' or '#'. Shared by the run-time
// expansion and the compile-time check so that both agree on what consumes what.
[[gnu::always_inline]] constexpr Directive DecodeDirective(const char* p) {
  const char lead = p[0];
  const char c = p[1];
  if (c == '\0') return {Op::kEnd, 1};
  if (lead == '#') {
    if (c == 'P') return {Op::kProduct, 2};
    if (c == 'V') return {Op::kVerb, 2};
    return {Op::kLiteral, 2};
  }
  switch (c) {
    case 'c':
      return {Op::kChar, 2};
    case 'd':
      return {Op::kDec, 2};
    case 'u':
      return {Op::kUns, 2};
    case 'x':
      return {Op::kHex, 2};
    case 'h':
      return {Op::kSockOp, 2};
    case 'i':
      return {Op::kIp, 2};
    case 'I':
      return {Op::kAddrPair, 2};
    case 'o':
      return {Op::kOsWord, 2};
    case 'v':
      return {Op::kVersion, 2};
    case 'r':
      return {Op::kRule, 2};
    case 'l':
      if (p[2] == 'd') return {Op::kDec, 3};
      if (p[2] == 'u') return {Op::kUns, 3};
      if (p[2] == 'x') return {Op::kHex, 3};
      return {Op::kFormatError, 2};  // the next character is ordinary text again
    case 'p':
      if (p[2] == 'd') return {Op::kPid, 3};
      return {Op::kPtr, 2};
    case 's':
      if (p[2] == 'd') return {Op::kDec, 3};
      return {Op::kStr, 2};
    default:
      return {Op::kLiteral, 2};
  }
}

constexpr bool ConsumesArgument(Op op) { return op >= Op::kChar; }

constexpr bool Accepts(Op op, ArgKind kind) {
  switch (op) {
    case Op::kPtr:
      return kind != ArgKind::kNone;
    case Op::kStr:
      return kind == ArgKind::kStr;
    case Op::kAddrPair:
      return kind == ArgKind::kPair || kind == ArgKind::kNull;
    default:
      return kind == ArgKind::kInt;
  }
}

template <std::size_t N>
constexpr bool FormatMatches(const char* format, const std::array<ArgKind, N>& kinds) {
  std::size_t next = 0;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%' && *p != '#') {
      ++p;
      continue;
    }
    Directive d = DecodeDirective(p);
    if (d.op == Op::kEnd) break;
    if (ConsumesArgument(d.op)) {
      if (next == N || !Accepts(d.op, kinds[next])) return false;
      ++next;
    }
    p += d.length;
  }
  return next == N;
}

// The name of an IP protocol number as the product writes it: "TCP", "UDP", "ALL" (255)
// or "?UNKNOWN?".
const char* ProtocolName(long protocol);

// Not constexpr on purpose: reaching it during the compile-time check stops the
// build at the offending call.
void format_arguments_do_not_match_the_format();

// A format whose text is known only at run time.
struct RuntimeFormat {
  const char* str;
};

template <class... Args>
class FormatString {
 public:
  template <std::size_t N>
  consteval FormatString(const char (&s)[N]) : str_(s) {
    if (!FormatMatches(s, std::array<ArgKind, sizeof...(Args)>{KindOf<Args>()...})) {
      format_arguments_do_not_match_the_format();
    }
  }
  FormatString(RuntimeFormat f) : str_(f.str) {}
  const char* get() const { return str_; }

 private:
  const char* str_;
};

template <class... Args>
using Format = FormatString<std::type_identity_t<Args>...>;

}  // namespace qvt

// The core: expands format with args into out, writing at most capacity bytes
// including the terminating NUL, and returns out. A capacity of 0 writes nothing.
char* QVT_VFormat(char* out, std::size_t capacity, const char* format,
                  std::span<const qvt::FormatArg> args);

// Expands into the shared message buffer QVT_cTraceStr and returns it. Used only
// inside the trace sequence (see diag/trace.h).
template <class... Args>
char* QVT_FormatMsg(qvt::Format<Args...> format, const Args&... args) {
  const qvt::FormatArg list[sizeof...(Args) + 1] = {qvt::MakeArg(args)...};
  return QVT_VFormat(QVT_cTraceStr, kTraceStrSize, format.get(), {list, sizeof...(Args)});
}

// Expands into the caller's buffer and returns it.
template <std::size_t N, class... Args>
char* QVT_FormatStr(char (&out)[N], qvt::Format<Args...> format, const Args&... args) {
  const qvt::FormatArg list[sizeof...(Args) + 1] = {qvt::MakeArg(args)...};
  return QVT_VFormat(out, N, format.get(), {list, sizeof...(Args)});
}

template <class... Args>
char* QVT_FormatStr(char* out, std::size_t capacity, qvt::Format<Args...> format,
                    const Args&... args) {
  const qvt::FormatArg list[sizeof...(Args) + 1] = {qvt::MakeArg(args)...};
  return QVT_VFormat(out, capacity, format.get(), {list, sizeof...(Args)});
}
