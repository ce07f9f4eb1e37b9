/*
 * Answers the kernel driver's calls inside the process. Call looks the code up, holds one mutex
 * for the whole call, checks the argument size its kind demands, then dispatches. Failures are
 * logged as a warning and return 101. The rule set, trace and hook targets, levels and local
 * address live in the object. Its own trace and message events go into two bounded deques that
 * later calls drain one record at a time. The statistics counters live in the shared common
 * vector, which Report copies out and ResetCounters clears under the common vector's lock.
 */
#include "kernel/component.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "common/bytes.h"
#include "common/cv.h"
#include "diag/format.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "rpc/wire.h"

namespace qvt::kernel {
namespace {

constexpr int kResultOk = 100;
constexpr int kResultRefused = 101;
constexpr std::uint32_t kActive = 2;
// Most text bytes a record carries; Trace cuts its line two below this so the CR LF still fits.
constexpr std::size_t kLineChars = kRecordTextSize - 1;
constexpr std::size_t kCounterWords = 26;

// Indexed by the table number DumpTable gets: 0 is the common vector and 7 the policy table held
// in rules_.
const char* const kTableNames[] = {"Common Vector",    "TCP RunTime",    "UDP RunTime",
                                   "UDP Port",         "Socket",         "WSA Select",
                                   "PID Table",        "Policy Table",   "Cache Table",
                                   "Host Cache Table", "FTP Event Table"};

std::uint32_t Now() { return static_cast<std::uint32_t>(time(nullptr)); }

// The caller must make sure block holds four bytes past offset; nothing is checked here.
std::uint32_t BlockWord(std::span<const std::uint8_t> block, std::size_t offset) {
  return LoadLittle32(block.data() + offset);
}

// The counters of the common vector: LastResetTime, then the 26 counters in order.
std::uint32_t* CounterBlock() {
  // LastResetTime and the 26 words after it are used as one array of 27 counters; null when no
  // common vector is set.
  COMMONVECTOR* cv = pCommonVector;
  return cv != nullptr ? &cv->LastResetTime : nullptr;
}
// Proves that the 26 counters end exactly where CompactaSessions begins, so the array walks no
// other field.
static_assert(offsetof(COMMONVECTOR, CompactaSessions) - offsetof(COMMONVECTOR, LastResetTime) ==
              4 * kCounterWords);

}  // namespace

// A TraceRecords of zero or less keeps the ring size of 250.
Component::Component(Options options) : options_(options) {
  if (const COMMONVECTOR* cv = pCommonVector) {
    traceLevel_ = CvLoad(cv->TraceLevel);
    dumpLevel_ = CvLoad(cv->DumpLevel);
    const std::int32_t records = CvLoad(cv->TraceRecords);
    if (records > 0) ringSize_ = static_cast<std::size_t>(records);
    localAddress_ = CvLoad(cv->LocalIPAddress);
  }
  Trace(0, "Kernel component active");
}

int Component::Call(std::uint32_t code, std::span<const std::uint8_t> in,
                    std::vector<std::uint8_t>* out) {
  // Cleared first, so every refusal leaves empty output.
  out->clear();
  const CodeInfo* info = FindCode(code);
  // Every private helper below runs under this lock, which Call holds to its return.
  std::lock_guard guard(lock_);
  auto refuse = [&](const char* why) {
    char text[kRecordTextSize];
    QVT_FormatStr(text, "QVT_W_9999 Kernel component refused call %u (%u bytes): %s", code,
                  in.size(), why);
    Message(QVT_LOG_WARNING, text);
    return kResultRefused;
  };
  // FindCode filters codes up front; the switch's default catches any code it knows that is not
  // handled here.
  if (info == nullptr) return refuse("unknown call");
  switch (info->argument) {
    case Argument::kNone:
      if (!in.empty()) return refuse("unexpected argument");
      break;
    case Argument::kValue:
      if (in.size() != 4) return refuse("argument is not a 4-byte number");
      break;
    case Argument::kName:
      if (in.size() > kNameChars) return refuse("name longer than 15 characters");
      break;
    case Argument::kBlock:
      if (in.size() != kCommonVectorSize) return refuse("argument is not a common vector");
      break;
    case Argument::kRpc:
      break;
  }

  char text[kRecordTextSize];
  switch (code) {
    case kRpc: {
      int result = Rpc(in, out);
      // Rpc's only failure value is 101, which becomes a logged refusal here.
      return result == kResultOk ? result : refuse("malformed RPC records");
    }
    case kDumpTable:
      // Reads the first four bytes, which the 4-byte value check above guarantees.
      DumpTable(LoadLittle32(in.data()));
      return kResultOk;
    case kStatus:
      out->resize(4);
      StoreLittle32(out->data(), kActive);
      return kResultOk;
    case kReinitialise:
      traceLevel_ = static_cast<std::int32_t>(BlockWord(in, offsetof(COMMONVECTOR, TraceLevel)));
      dumpLevel_ = static_cast<std::int32_t>(BlockWord(in, offsetof(COMMONVECTOR, DumpLevel)));
      localAddress_ = BlockWord(in, offsetof(COMMONVECTOR, LocalIPAddress));
      Trace(0, "Reinitialised from a new settings block");
      return kResultOk;
    case kTraceProgram:
    case kHookProgram: {
      std::string name(in.begin(), in.end());
      // Cut at the first NUL, so "abc\0xyz" sets "abc"; an empty argument clears the target.
      name = name.substr(0, name.find('\0'));
      (code == kTraceProgram ? traceProgram_ : hookProgram_) = name;
      QVT_FormatStr(text, "%s program set to %s", code == kTraceProgram ? "Trace" : "Hook", name);
      Trace(0, text);
      return kResultOk;
    }
    case kTracePid:
    case kHookPid: {
      std::uint32_t pid = LoadLittle32(in.data());
      (code == kTracePid ? tracePid_ : hookPid_) = pid;
      QVT_FormatStr(text, "%s process set to %u", code == kTracePid ? "Trace" : "Hook", pid);
      Trace(0, text);
      return kResultOk;
    }
    case kTraceLevel:
      traceLevel_ = static_cast<std::int32_t>(BlockWord(in, offsetof(COMMONVECTOR, TraceLevel)));
      QVT_FormatStr(text, "Trace level set to %d", traceLevel_);
      Trace(0, text);
      return kResultOk;
    case kDumpLevel:
      dumpLevel_ = static_cast<std::int32_t>(BlockWord(in, offsetof(COMMONVECTOR, DumpLevel)));
      QVT_FormatStr(text, "Dump level set to %d", dumpLevel_);
      Trace(0, text);
      return kResultOk;
    case kLocalAddress:
      localAddress_ = BlockWord(in, offsetof(COMMONVECTOR, LocalIPAddress));
      QVT_FormatStr(text, "Local address changed to %i", localAddress_);
      Trace(0, text);
      return kResultOk;
    // An empty ring answers 101, which tells a draining caller it has everything.
    case kNextTrace:
      return Take(&traceRing_, out);
    case kNextMessage:
      return Take(&messageRing_, out);
    case kHostInfo: {
      out->resize(kHostInfoSize);
      const COMMONVECTOR* cv = pCommonVector;
      StoreLittle16(out->data(), kCommonVectorVersion);
      // Bytes 0 to 1 hold the version, 2 to 3 the OS information and 4 to 7 the international
      // flag. The rest stays zero, because out was cleared before the resize.
      StoreLittle16(out->data() + 2, cv != nullptr ? CvLoad(cv->OSInfo) : kOsFamilyLinux << 10);
      StoreLittle32(out->data() + 4, options_.international ? 1 : 0);
      return kResultOk;
    }
    case kReport:
      Report(out);
      return kResultOk;
    default:
      return refuse("unknown call");
  }
}

// Example: with a request payload of 8 bytes, in must be exactly two headers plus 8. The response
// header is then read at the header size plus 8.
int Component::Rpc(std::span<const std::uint8_t> in, std::vector<std::uint8_t>* out) {
  // The request header, its payload, and the response header as the caller prepared
  // it; the answer is the response header and nothing more.
  if (in.size() < 2 * kRpcHeaderSize) return kResultRefused;
  const RpcHeader request = rpc::FromImage(in.data());
  const std::optional<std::size_t> requestBytes = rpc::PayloadLength(request);
  if (!requestBytes || in.size() != 2 * kRpcHeaderSize + *requestBytes) return kResultRefused;
  const std::uint8_t* payload = in.data() + kRpcHeaderSize;
  RpcHeader response = rpc::FromImage(payload + *requestBytes);
  if (!rpc::PayloadLength(response)) return kResultRefused;

  char text[kRecordTextSize];
  // Count and RecSize are zeroed so the answer announces no payload; the type only decides RC.
  response.RC = RPC_OK;
  response.Count = 0;
  response.RecSize = 0;
  switch (request.Type) {
    case 'S':
      // Each record must be a 28-byte Rule. On a mismatch the old rules stay in place and the
      // kernel rejection goes back in RC.
      if (request.RecSize != sizeof(Rule)) {
        response.RC = RPC_KERNEL_REJECTED;
        break;
      }
      rules_.assign(request.Count, Rule{});
      for (std::uint32_t i = 0; i < request.Count; ++i) {
        std::memcpy(rules_[i].data(), payload + i * sizeof(Rule), sizeof(Rule));
      }
      QVT_FormatStr(text, "Set %u new rules", request.Count);
      Trace(0, text);
      QVT_FormatStr(text, "QVT_I_9999 The kernel component took %u policy rules.", request.Count);
      Message(QVT_LOG_INFO, text);
      break;
    case 'E':
      ResetCounters();
      Trace(0, "Runtime reset: counters cleared");
      break;
    case 'C':
      if (COMMONVECTOR* cv = pCommonVector) CvAdd(cv->NumCacheClearReq, 1);
      // The first payload word is logged, or 0 when the payload is shorter than four bytes.
      QVT_FormatStr(text, "Clear cache for %i", *requestBytes >= 4 ? LoadLittle32(payload) : 0u);
      Trace(1, text);
      break;
    case 'R':
    case 'T':
    case 'A':
    case 'D':
      // No runtime sessions, host cache entries or peers are kept here: nothing found.
      QVT_FormatStr(text, "Nothing found for request %c", request.Type);
      Trace(2, text);
      break;
    case 'c':
      Trace(1, "Sniffer control request");
      break;
    default:
      // The call itself still succeeds with 100, and the refusal travels in the response header's
      // RC.
      response.RC = RPC_UNSUPPORTED;
      break;
  }
  const rpc::HeaderImage image = rpc::ImageOf(response);
  out->assign(image.begin(), image.end());
  return kResultOk;
}

void Component::DumpTable(std::uint32_t table) {
  char text[kRecordTextSize];
  // Numbers from 11 on are named "?UNKNOWN?" and dumped as empty.
  const char* name = table < std::size(kTableNames) ? kTableNames[table] : "?UNKNOWN?";
  if (table == 7) {
    QVT_FormatStr(text, "Dump of table %u (%s): %u records", table, name, rules_.size());
    Trace(0, text);
    int ordinal = 0;
    for (const Rule& r : rules_) {
      // The rule fields are read as little-endian values at fixed offsets 0, 4, 8, 12 and 20 of
      // each 28-byte rule.
      QVT_FormatStr(text, "%d: %i:%d (%d) dir %u %r", ++ordinal, LoadLittle32(r.data()),
                    LoadLittle16(r.data() + 4), LoadLittle16(r.data() + 8),
                    LoadLittle32(r.data() + 12), LoadLittle16(r.data() + 20));
      Trace(0, text);
    }
    return;
  }
  // Without a common vector, table 0 falls through to the empty-table line.
  if (table == 0) {
    if (const COMMONVECTOR* cv = pCommonVector) {
      QVT_FormatStr(text, "Dump of table 0 (%s): TraceLevel %d DumpLevel %d %v %o Features %x",
                    name, CvLoad(cv->TraceLevel), CvLoad(cv->DumpLevel), cv->VersInfo, cv->OSInfo,
                    CvLoad(cv->Features));
      Trace(0, text);
      return;
    }
  }
  QVT_FormatStr(text, "Dump of table %u (%s): 0 records", table, name);
  Trace(0, text);
}

void Component::ResetCounters() {
  if (std::uint32_t* counters = CounterBlock()) {
    // All of them at once for anyone copying the block.
    std::lock_guard lock(CommonVectorLock());
    // counters[0] is LastResetTime, set to now; the 26 counters after it go to zero.
    CvStore(counters[0], Now());
    for (std::size_t i = 1; i <= kCounterWords; ++i) CvStore(counters[i], 0);
  }
}

void Component::Report(std::vector<std::uint8_t>* out) const {
  // The first 27 words are the counter array in order, little-endian; they stay zero without a
  // common vector.
  out->assign(kReportSize, 0);
  if (const std::uint32_t* counters = CounterBlock()) {
    for (std::size_t i = 0; i <= kCounterWords; ++i) {
      StoreLittle32(out->data() + 4 * i, CvLoad(counters[i]));
    }
  }
}

void Component::Trace(int level, const std::string& message) {
  // Events above the current level are dropped without touching either ring.
  if (level > traceLevel_) return;
  char text[kRecordTextSize];
  QVT_FormatStr(text, "QVTSys:%d[] %s", level, message);
  std::size_t length = std::strlen(text);
  // Capping length at two below kLineChars keeps the CR, LF and NUL written by the 3-byte copy
  // inside text.
  if (length > kLineChars - 2) length = kLineChars - 2;
  std::memcpy(text + length, "\r\n", 3);
  Push(&traceRing_, Record{QVT_LOG_TRACE, Now(), text});
}

void Component::Message(int type, const std::string& message) {
  Trace(0, message);
  // It is traced at level 0 first; the message copy is cut only when Take copies it out.
  Push(&messageRing_, Record{static_cast<std::uint32_t>(type), Now(), message + "\n"});
}

void Component::Push(std::deque<Record>* ring, Record record) {
  // When the ring is full, the oldest record goes first and the loss is counted in LogOverflows.
  if (ring->size() >= ringSize_) {
    ring->pop_front();
    if (COMMONVECTOR* cv = pCommonVector) CvAdd(cv->LogOverflows, 1);
  }
  ring->push_back(std::move(record));
}

int Component::Take(std::deque<Record>* ring, std::vector<std::uint8_t>* out) {
  if (ring->empty()) return kResultRefused;
  const Record& r = ring->front();
  out->assign(kRecordSize, 0);
  // Bytes 4 to 7 stay zero and the time sits at 8; text from byte 12 is cut to kLineChars, and all
  // later bytes stay zero.
  StoreLittle32(out->data(), r.type);
  StoreLittle32(out->data() + 8, r.time);
  std::memcpy(out->data() + 12, r.text.data(), std::min(r.text.size(), kLineChars));
  // Popped only after copying, since r refers to the front element.
  ring->pop_front();
  return kResultOk;
}

std::vector<Component::Rule> Component::Rules() const {
  // It takes the same lock as Call, so the copy is never caught halfway through a set-config.
  std::lock_guard guard(lock_);
  return rules_;
}

std::string Component::TraceProgram() const {
  std::lock_guard guard(lock_);
  return traceProgram_;
}

std::uint32_t Component::TracePid() const {
  std::lock_guard guard(lock_);
  return tracePid_;
}

}  // namespace qvt::kernel
