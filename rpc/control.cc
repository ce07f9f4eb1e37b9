/*
 * Interprets control commands for the qvtctrl tool and for served control requests. RunControl
 * looks the command word up in kCommands without regard to case, wraps the arguments in a
 * ControlCall and runs that row's function, which may fill in the ControlOutcome it was handed.
 * HOSTINFO, REPORT, RESET and CLEARCACHE build RPC headers and send them through Send, whose
 * caller depends on the mode. TRACE, HOOK, DUMP, STATUS and the level commands call the kernel
 * component through QVT_SysCall, and those that change the shared block write pCommonVector first
 * and then hand the component a snapshot. PushLocalConfig, which REINIT and INITDNS also use,
 * sends the policy file to this host's component.
 */
#include "rpc/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/address.h"
#include "common/cv.h"
#include "common/io.h"
#include "common/printable.h"
#include "common/product_file.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/service.h"

// Names this file's traces and reports after the module crpcutil.
QVT_TRACE_MODULE("crpcutil");

namespace qvt::rpc {
namespace {

// Longest host argument kept: HostArgument and ClearCache cut longer text to this many characters
// before parsing it.
constexpr std::size_t kHostChars = 127;
// Longest program name TRACE or HOOK sends to the kernel component; "averyveryverylongname"
// becomes its first 15 characters.
constexpr std::size_t kNameChars = 15;
// Column width that Label pads the REPORT labels to, so the colons line up.
constexpr std::size_t kLabelWidth = 26;
constexpr std::size_t kMarlinPathChars = 259;

// The console sink, set by QVT_SetControlOutput. It is atomic so it can be swapped while another
// thread prints.
std::atomic<ControlOutput> g_output{nullptr};

// Loads the sink once, so the null test and the call use the same value even if it changes in
// between.
void Print(const char (&line)[kTraceStrSize]) {
  if (ControlOutput output = g_output.load()) output(line);
}

// An information line: written, shown to the user, and printed where a console asked.
#define QVT_INFORM(...)                                      \
  do {                                                       \
    char line_[kTraceStrSize];                               \
    QVT_REPORT_INTO(line_, QVT_LOG_INFO, true, __VA_ARGS__); \
    Print(line_);                                            \
  } while (0)

// Reads at most chars bytes, so fixed-size fields that are not NUL-terminated stay in bounds:
// Cut("abcdef", 3) gives "abc", and a terminator earlier ends the text there.
std::string Cut(const char* text, std::size_t chars) {
  return std::string(text, strnlen(text, chars));
}

// Empty when the shared block is not mapped, so messages still get a (blank) host text.
std::string LocalHostName() {
  const COMMONVECTOR* cv = pCommonVector;
  return cv != nullptr ? Cut(cv->LocalHostName, sizeof cv->LocalHostName) : "";
}

// Sends request as the interpreter's caller: a tool's requests are a local
// requester's with the header's (empty) credentials, a served request's are trusted.
Response Send(const ControlCall& call, std::uint32_t target, RpcHeader& request,
              std::span<std::uint8_t> payload = {}) {
  const Caller caller =
      call.mode == ControlMode::kServedRequest ? Caller::Trusted() : Caller::Requester(0, request);
  return Call(target, caller, request, payload);
}

// Reports an argument that QVT_ParseAddress turned into 0, under error code QVT_E_0013.
void InvalidHost(const std::string& text) {
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.", text);
}

// The target of a host argument: 0 and the host's name for an empty one. False when
// the argument names no host (shown to the user).
bool HostArgument(const char* argument, std::uint32_t* target, std::string* text) {
  // An empty argument means this host: target 0 is what Send and Call take as the local component.
  if (argument[0] == '\0') {
    *target = 0;
    *text = LocalHostName();
    return true;
  }
  *text = Cut(argument, kHostChars);
  *target = QVT_ParseAddress(text->c_str());
  if (*target != 0) return true;
  InvalidHost(*text);
  return false;
}

// The common error for a request that got a non-zero RC or too short an answer; host is the text
// the user gave, or the local name.
void RequestFailed(const char* command, const std::string& host) {
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0033 The '%s' request failed to host '%s'.", command, host);
}

// Sends an empty 'E' request to this host or to the named host. The result is 1 only when the
// answer's RC is 0.
int Reset(const ControlCall& call) {
  std::uint32_t target = 0;
  std::string host;
  if (!HostArgument(call.argument1, &target, &host)) return 0;
  if (target != 0) QVT_TRACE(1, "Remote version request to host %s %i", host, ntohl(target));
  RpcHeader request = RequestHeader('E', 0, 0);
  if (Send(call, target, request).header.RC != 0) {
    RequestFailed("RESET", host);
    return 0;
  }
  return 1;
}

// Only the Compacta and Cloaker bits count. With neither bit set the text is ?UNKNOWN?, and any
// other bits are ignored.
const char* ProductText(std::uint32_t features) {
  switch (features & (kFeatureCompacta | kFeatureCloaker)) {
    case kFeatureCompacta | kFeatureCloaker:
      return "Compacta and Cloaker";
    case kFeatureCompacta:
      return "Compacta";
    case kFeatureCloaker:
      return "Cloaker";
    default:
      return "?UNKNOWN?";
  }
}

// Takes bit 0 of the host flags, which the callers mask out before passing it.
const char* Scope(bool international) { return international ? "International" : "Domestic"; }

// The 16 zero bytes the information requests carry.
constexpr std::uint32_t kInfoRequestSize = 16;

// Sends an 'H' request with 16 zero bytes and prints four information lines: the user and kernel
// version and scope, and the OS info with the OS string.
int HostInfo(const ControlCall& call) {
  std::uint32_t target = 0;
  std::string host;
  if (!HostArgument(call.argument1, &target, &host)) return 0;
  if (target != 0) QVT_TRACE(1, "Remote version request to host %s %i", host, ntohl(target));
  RpcHeader request = RequestHeader('H', 1, kInfoRequestSize);
  std::uint8_t zero[kInfoRequestSize] = {};
  const Response answer = Send(call, target, request, zero);
  const RpcHeader& response = answer.header;
  // An incompatible answer carries no record. Only its header's VersInfo and HostFlags are
  // printed, with ?UNKNOWN? as the product, and the result is 0.
  if (response.RC == RPC_INCOMPATIBLE) {
    // The host asked, which the answer of another level need not name.
    const std::uint32_t asked =
        target != 0 ? ntohl(target)
                    : (pCommonVector != nullptr ? CvLoad(pCommonVector->LocalIPAddress) : 0);
    // Compares the remote compatibility level with this build's kCompatLevel. A remote level at
    // most ours gives QVT_E_0040, a higher one QVT_E_0039.
    if (CompatLevel(response.VersInfo) <= kCompatLevel) {
      QVT_MESSAGE(QVT_LOG_ERROR,
                  "QVT_E_0040 This host is at a newer compatibily level than remote host %i.  "
                  "All sessions with that host will have NO compression or encryption!",
                  asked);
    } else {
      QVT_MESSAGE(QVT_LOG_ERROR,
                  "QVT_E_0039 This host is at an older compatibily level than remote host %i.  "
                  "All sessions with that host will have NO compression or encryption!",
                  asked);
    }
    QVT_INFORM("QVT_I_0014 %s %s %v %s", "?UNKNOWN?", "user", response.VersInfo,
               Scope(response.HostFlags[0] & 1));
    return 0;
  }
  // A payload shorter than HostInfoRecord would leave the record incomplete, so it counts as a
  // failed request.
  if (response.RC != 0 || answer.payload.size() < sizeof(HostInfoRecord)) {
    RequestFailed("HOSTINFO", host);
    return 0;
  }
  const HostInfoRecord record = RecordFrom<HostInfoRecord>(answer.payload.bytes());
  // The other host's own words: shown, so never with control characters.
  const std::string osString = Printable(Cut(record.OSString, sizeof record.OSString - 1));
  const char* product = ProductText(record.Features);
  QVT_INFORM("QVT_I_0014 %s %s %v %s", product, "user", record.VersInfo,
             Scope(record.HostFlags[0] & 1));
  QVT_INFORM("QVT_I_0015 %s %s %o [%s]", product, "user", record.OSInfo, osString);
  QVT_INFORM("QVT_I_0014 %s %s %v %s", product, "kernel", record.KernelVersion,
             Scope(record.KernelFlags & 1));
  QVT_INFORM("QVT_I_0015 %s %s %o [%s]", product, "kernel", record.KernelOSInfo, osString);
  return 1;
}

// "None", or the day and time in local time: "dd hh:mm:ss" with the day padded by a
// blank, as the calendar form shows it.
std::string TimeText(std::uint32_t seconds) {
  // A time of 0 means no reset or stat time has been recorded.
  if (seconds == 0) return "None";
  time_t t = static_cast<time_t>(seconds);
  tm local;
  char text[32];
  if (localtime_r(&t, &local) == nullptr ||
      strftime(text, sizeof text, "%e %H:%M:%S", &local) == 0) {
    return "Invalid time";
  }
  return text;
}

// Joins a low count and its gig count into one text through QVT_FormatCount.
std::string CountText(std::uint32_t low, std::uint32_t gig) {
  char text[kFormatCountSize];
  QVT_FormatCount(low, gig, text, sizeof text);
  return text;
}

std::string RatioText(std::uint32_t partLow, std::uint32_t partGig, std::uint32_t totalLow,
                      std::uint32_t totalGig) {
  // A zero total gives "0%" and avoids dividing by zero.
  if (totalLow == 0 && totalGig == 0) return "0%";
  // Each gig unit counts as 1,024,000,000, the same scale as the low part.
  const double total = totalLow + totalGig * 1024000000.0;
  const double part = partLow + partGig * 1024000000.0;
  // The saving is 100 minus the part's share, truncated toward zero. A part of 333 out of a total
  // of 1000 is 33.3, which becomes 33, so the result is "67%".
  const long ratio = 100 - static_cast<long>(part * 100 / total);
  return std::to_string(ratio) + "%";
}

std::string Label(const char* label) {
  std::string padded(label);
  // Labels at or over 26 characters are left whole, not cut.
  if (padded.size() < kLabelWidth) padded.resize(kLabelWidth, ' ');
  return padded;
}

void PrintReport(const ReportRecord& r) {
  auto line = [](const char* label, const std::string& value) {
    QVT_INFORM("QVT_I_0006 %s : %s", Label(label), value);
  };
  line("LastResetTime", TimeText(r.LastResetTime));
  line("CurrentStatTime", TimeText(r.CurrentTime));
  line("TotalCH", CountText(r.TotalCH, r.TotalCH_Gig));
  line("TotalMH", CountText(r.TotalMH, r.TotalMH_Gig));
  line("TotalPackets", CountText(r.TotalPackets, r.TotalPackets_Gig));
  line("CompactaPackets", CountText(r.CompactaPackets, r.CompactaPackets_Gig));
  line("ReducedPackets", CountText(r.ReducedPackets, r.ReducedPackets_Gig));
  // The reduction ratio measures reduced packets against Compacta packets, not against all
  // packets.
  line("Reduction Ratio",
       RatioText(r.ReducedPackets, r.ReducedPackets_Gig, r.CompactaPackets, r.CompactaPackets_Gig));
  line("TotalBytes", CountText(r.TotalBytes, r.TotalBytes_Gig));
  line("CompressedBytes", CountText(r.CompressedBytes, r.CompressedBytes_Gig));
  // The compression ratio measures compressed bytes against Compacta bytes.
  line("Compression Ratio",
       RatioText(r.CompressedBytes, r.CompressedBytes_Gig, r.CompactaBytes, r.CompactaBytes_Gig));
  line("CompactaBytes", CountText(r.CompactaBytes, r.CompactaBytes_Gig));
  line("CloakerBytes", CountText(r.CloakerBytes, r.CloakerBytes_Gig));
  // These two counters have no gig part and are printed directly as %d.
  QVT_INFORM("QVT_I_0006 %s : %d", Label("TotalCantCompressPackets"), r.TotalCantCompressPackets);
  QVT_INFORM("QVT_I_0006 %s : %d", Label("TotalSkipCompressPackets"), r.TotalSkipCompressPackets);
  // Session counters have no gig part, so 0 stands in as the high half.
  line("TotalTCPSessions", CountText(r.TotalTCPSessions, 0));
  line("TotalUDPSessions", CountText(r.TotalUDPSessions, 0));
  line("TotalMarlinSessions", CountText(r.TotalMarlinSessions, 0));
  line("TotalNonMarlinSessions", CountText(r.TotalNonMarlinSessions, 0));
  line("CloakerSessions", CountText(r.CloakerSessions, 0));
  line("CompactaSessions", CountText(r.CompactaSessions, 0));
}

// Same flow as HOSTINFO with an 'N' request. A failed or short answer prints nothing.
int Report(const ControlCall& call) {
  std::uint32_t target = 0;
  std::string host;
  if (!HostArgument(call.argument1, &target, &host)) return 0;
  if (target != 0) QVT_TRACE(1, "Remote report request to host %s %i", host, ntohl(target));
  RpcHeader request = RequestHeader('N', 1, kInfoRequestSize);
  std::uint8_t zero[kInfoRequestSize] = {};
  const Response answer = Send(call, target, request, zero);
  if (answer.header.RC != 0 || answer.payload.size() < sizeof(ReportRecord)) {
    RequestFailed("REPORT", host);
    return 0;
  }
  PrintReport(RecordFrom<ReportRecord>(answer.payload.bytes()));
  return 1;
}

// TRACE and HOOK: a name when the argument starts with a letter, else a process.
int Target(const char* argument, bool hook) {
  // The cast keeps isalpha defined for bytes above 127. Callers have already rejected an empty
  // argument.
  if (std::isalpha(static_cast<unsigned char>(argument[0]))) {
    std::string name = Cut(argument, kNameChars);
    if (hook) {
      QVT_TRACE(0, "Setting Hook COMMAND to %s", name);
    } else {
      QVT_TRACE(0, "Setting trace COMMAND to %s", name);
    }
    // The name goes to the component as a program-name argument. Only QVT_SYS_OK counts as
    // success.
    return QVT_SysCall(hook ? kernel::kHookProgram : kernel::kTraceProgram, name.data()) ==
           QVT_SYS_OK;
  }
  // atoi takes the leading number: "123x" gives 123, and "-5" goes out as its unsigned 32-bit
  // image.
  const std::int32_t pid = std::atoi(argument);
  if (hook) {
    QVT_TRACE(0, "Setting Hook PID to %d", pid);
  } else {
    QVT_TRACE(0, "Setting trace PID to %d", pid);
  }
  return QVT_SysCallValue(hook ? kernel::kHookPid : kernel::kTracePid,
                          static_cast<std::uint32_t>(pid)) == QVT_SYS_OK;
}

int Trace(const ControlCall& call) {
  // An empty argument fails quietly with 0, unlike HOOK, which reports it.
  return call.argument1[0] == '\0' ? 0 : Target(call.argument1, false);
}

int Hook(const ControlCall& call) {
  if (call.argument1[0] != '\0') return Target(call.argument1, true);
  QVT_REPORT(QVT_LOG_ERROR, "Invalid parms on HOOK, PID or Command is required");
  return 0;
}

// Tells the kernel component of a change in the shared block, with a copy of it that
// no writer changes halfway.
int Tell(kernel::Code code) {
  // Dereferences pCommonVector without a check, so callers must make sure it is mapped. Level and
  // InitDns both check before calling.
  auto copy = std::make_unique<COMMONVECTOR>();
  SnapshotCommonVector(*pCommonVector, copy.get());
  return QVT_SysCall(code, copy.get());
}

int Level(const char* argument, bool dump) {
  // An empty level changes nothing and gives 0.
  if (argument[0] == '\0') return 0;
  COMMONVECTOR* cv = pCommonVector;
  // Text that is not a number becomes level 0 through atoi.
  const std::int32_t level = std::atoi(argument);
  if (dump) {
    QVT_TRACE(0, "Setting dump level to %d", level);
  } else {
    QVT_TRACE(0, "Setting trace level to %d", level);
  }
  // With the block unmapped the level is traced but neither stored nor sent.
  if (cv == nullptr) return 0;
  // The new level is written to the shared block first, so the snapshot Tell sends already holds
  // it.
  CvStore(dump ? cv->DumpLevel : cv->TraceLevel, level);
  return Tell(dump ? kernel::kDumpLevel : kernel::kTraceLevel) == QVT_SYS_OK;
}

int TraceLevel(const ControlCall& call) { return Level(call.argument1, false); }
int DumpLevel(const ControlCall& call) { return Level(call.argument1, true); }

int Dump(const ControlCall& call) {
  // A table number goes straight to the component, and the result is 1 whatever the call returns.
  if (call.argument1[0] != '\0') {
    QVT_SysCallValue(kernel::kDumpTable, static_cast<std::uint32_t>(std::atoi(call.argument1)));
    return 1;
  }
  // Index order matters: the number listed next to each name is the argument DUMP takes, 0 through
  // 10.
  static constexpr const char* kTables[] = {"Common Vector",    "TCP RunTime",    "UDP RunTime",
                                            "UDP Port",         "Socket",         "WSA Select",
                                            "PID Table",        "Policy Table",   "Cache Table",
                                            "Host Cache Table", "FTP Event Table"};
  QVT_INFORM("QVT_I_0013 #P Table ID's:");
  for (int i = 0; i < static_cast<int>(std::size(kTables)); ++i) {
    QVT_INFORM("\t%d : %s", i, kTables[i]);
  }
  // Listing the tables counts as result 0.
  return 0;
}

int Status(const ControlCall& call) {
  // Only a tool asking STATUS EXIT hands over the state. A served request with EXIT prints like a
  // plain STATUS.
  const bool handOver = call.mode == ControlMode::kTool && strcasecmp(call.argument1, "EXIT") == 0;
  call.outcome->exitWithState = handOver;
  std::uint32_t state = 0;
  // Without an answer there is no state to tell (the call has reported why).
  if (QVT_SysCall(kernel::kStatus, &state) != QVT_SYS_OK) return 0;
  // Values above 3 leave the state at kStateUnknown, and the switch prints nothing for them.
  if (state <= 3) call.outcome->state = static_cast<int>(state);
  // When handing over, the tool reports the state itself, so no line is printed here.
  if (handOver) return 1;
  switch (state) {
    case 0:
      QVT_INFORM("QVT_I_0009 #P #V inactive.");
      break;
    case 2:
      QVT_INFORM("QVT_I_0010 #P #V active.");
      break;
    case 3:
      QVT_INFORM("QVT_I_0011 #P #V being inactivated.");
      break;
    case 1:
      QVT_INFORM("QVT_I_0012 #P #V activating.");
      break;
    default:
      break;
  }
  return 1;
}

int Reinit(const ControlCall&) {
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 0;
  // The settings are reread into a fresh block. The control hosts and NIC addresses are copied
  // from the live block, so the reread block does not replace them.
  auto block = std::make_unique<COMMONVECTOR>();
  auto current = std::make_unique<COMMONVECTOR>();
  ReadSettingsBlock(block.get());
  SnapshotCommonVector(*cv, current.get());
  std::memcpy(block->ControlHosts, current->ControlHosts, sizeof block->ControlHosts);
  std::memcpy(block->NICAddrs, current->NICAddrs, sizeof block->NICAddrs);
  QVT_SysCall(kernel::kReinitialise, block.get());
  // The result is PushLocalConfig's, so REINIT succeeds only when the policy file is also
  // accepted.
  return PushLocalConfig();
}

int InitDns(const ControlCall&) {
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 0;
  // Traces the address already in the shared block before it is replaced.
  QVT_TRACE(1, "My IP Address was already set, reinitialize anyway %i", CvLoad(cv->LocalIPAddress));
  const std::string name = LocalHostName();
  const std::uint32_t address = QVT_ParseAddress(name.c_str());
  // An unresolvable name clears the stored address to 0 before the error is reported.
  if (address == 0) {
    CvStore(cv->LocalIPAddress, 0);
    InvalidHost(name);
    return 0;
  }
  // The address is stored in the order ntohl gives, the same order traces and ClearCache compare
  // against.
  CvStore(cv->LocalIPAddress, ntohl(address));
  QVT_TRACE(1, "Reinitializing my IP Address %i", CvLoad(cv->LocalIPAddress));
  // The component is told even though PushLocalConfig may fail after it. The result depends only
  // on the push.
  Tell(kernel::kLocalAddress);
  return PushLocalConfig() != 0 ? 1 : 0;
}

int Events(const ControlCall&) {
  // EVENTS passes the component's messages on through QVT_FlushKernelMessages and always gives 1.
  QVT_FlushKernelMessages();
  return 1;
}

int Messages(const ControlCall&) {
  // MESSAGES writes the component's trace records through QVT_WriteKernelTrace and always gives 1.
  QVT_WriteKernelTrace();
  return 1;
}

// True only when the clear-cache request to target is answered with RC 0.
bool ClearCacheSent(const ControlCall& call, std::uint32_t target, std::uint32_t address,
                    std::uint8_t global, std::uint8_t hostCache) {
  ClearCacheRequest request(0, address, global, hostCache);
  return Send(call, target, request.header, request.payload).header.RC == 0;
}

// The clear cache message to every host of the segment.
void BroadcastClearCache(std::uint32_t localAddress, std::uint32_t address,
                         std::uint8_t hostCache) {
  // The buffer starts zeroed, so any bytes past the header and record go out as zeros.
  std::uint8_t message[kDatagramMessageSize] = {};
  RpcHeader header = RequestHeader('J', 1, kDatagramRecordSize);
  std::memcpy(header.Eye, "URPC", 4);
  header.Flags = 2;
  header.SrcAddr = localAddress;
  ClearCacheMessage record{};
  // Clearing this host's own address lists every NIC address of the shared block. Any other
  // address fills only the first slot and leaves the rest 0.
  if (address == localAddress && pCommonVector != nullptr) {
    for (std::size_t i = 0; i < std::size(record.Hosts); ++i) {
      record.Hosts[i] = CvLoad(pCommonVector->NICAddrs[i]);
    }
  } else {
    record.Hosts[0] = address;
  }
  record.Global = 0;
  record.HostCache = hostCache;
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + sizeof header, &record, sizeof record);
  QVT_TRACE(1, "Sending a UDP CLEARCACHE broadcast to %i", 0xFFFFFFFFu);
  // Sent to the all-ones address so every host of the segment receives it.
  SendMessage(0xFFFFFFFF, message);
}

int ClearCache(const ControlCall& call) {
  const char* toHost = call.argument1;
  const char* clearHost = call.argument2;
  std::uint8_t global = 1;
  const std::uint8_t hostCache = 1;
  std::uint32_t target = 0;
  std::string toText = toHost;
  // An empty or "0" first argument keeps target 0 (this host) and global 1. Naming a host sends
  // only to it and turns off the broadcast.
  if (toHost[0] != '\0' && std::strcmp(toHost, "0") != 0) {
    toText = Cut(toHost, kHostChars);
    target = QVT_ParseAddress(toText.c_str());
    if (target == 0) {
      InvalidHost(toText);
      return 0;
    }
    global = 0;
  }
  const std::uint32_t localAddress =
      pCommonVector != nullptr ? CvLoad(pCommonVector->LocalIPAddress) : 0;
  std::uint32_t address = 0;
  std::string clearText = clearHost;
  // The host to clear: empty means this host's address, "0" leaves address 0, and anything else is
  // parsed and converted with ntohl.
  if (clearHost[0] == '\0') {
    address = localAddress;
    clearText = LocalHostName();
  } else if (std::strcmp(clearHost, "0") != 0) {
    clearText = Cut(clearHost, kHostChars);
    address = ntohl(QVT_ParseAddress(clearText.c_str()));
    if (address == 0) {
      InvalidHost(clearText);
      return 0;
    }
  }
  QVT_TRACE(1, "Clear cache request (global %d / hostcache %d) to host '%s' %i, for host '%s' %i",
            global, hostCache, toText, ntohl(target), clearText, address);
  if (!ClearCacheSent(call, target, address, global, hostCache)) {
    RequestFailed("CLEARCACHE", toText);
    return 0;
  }
  // The segment broadcast goes out only after the direct request succeeded.
  if (global == 1) BroadcastClearCache(localAddress, address, hostCache);
  // Clearing this host locally also sends a second request with address 0 and global 0. A failure
  // there is reported against the same host text.
  if (target == 0 && address == localAddress) {
    QVT_TRACE(1, "Special case CLEARCACHE, clear ME of EVERYONE");
    if (!ClearCacheSent(call, 0, 0, 0, hostCache)) {
      RequestFailed("CLEARCACHE", toText);
      return 0;
    }
  }
  return 1;
}

// One row per command. Dispatch and the usage text both read this table, so row order is the usage
// order. INITDNS has no help text, so the usage leaves it out but the command still runs.
constexpr ControlCommand kCommands[] = {
    {"HOSTINFO", "[remhost]", HostInfo,
     "print product, version and system of this host or of remhost"},
    {"REPORT", "[remhost]", Report, "print the statistics report of this host or of remhost"},
    {"RESET", "[remhost]", Reset, "reset the runtime data of this host or of remhost"},
    {"REINIT", "", Reinit, "reread the settings and reload the policy file"},
    {"MESSAGES", "", Messages, "append the kernel component's trace records to logs/qvtk.log"},
    {"EVENTS", "", Events, "send the kernel component's messages to the system log"},
    {"TRACE", "[command|pid]", Trace, "have the kernel component trace one program or process"},
    {"DUMP", "[table]", Dump, "dump a table of the kernel component; without one, list them"},
    {"HOOK", "command|pid", Hook, "have the kernel component hook one program or process"},
    {"CLEARCACHE", "[tohost|0 [clearhost|0] ]", ClearCache,
     "clear host caches here or on tohost, and broadcast the clear to the segment"},
    {"TRACELEVEL", "level", TraceLevel, "set the trace level of every program of the product"},
    {"DUMPLEVEL", "level", DumpLevel, "set the dump level of every program of the product"},
    {"STATUS", "", Status, "print the product's state; STATUS EXIT ends with it instead"},
    {"INITDNS", "", InitDns, nullptr},
};

// Linear and case-insensitive, so "status" finds STATUS. The first row that matches wins.
const ControlCommand* FindCommand(const char* name) {
  for (const ControlCommand& c : kCommands) {
    if (strcasecmp(name, c.name) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

// Exposes the same table the interpreter dispatches on.
std::span<const ControlCommand> ControlCommands() { return kCommands; }

// Each line is a tab, the name and, only when there is one, a space and the arguments, as in
// "\tHOSTINFO [remhost]\n". Rows with null help are skipped.
std::string ControlUsage() {
  std::string text = "QVT_I_0016 qvtctrl format:\n";
  for (const ControlCommand& c : kCommands) {
    if (c.help == nullptr) continue;
    text += '\t';
    text += c.name;
    if (c.arguments[0] != '\0') text += std::string(" ") + c.arguments;
    text += '\n';
  }
  return text;
}

ControlOutcome RunControl(ControlMode mode, const char* command, const char* argument1,
                          const char* argument2) {
  ControlOutcome outcome;
  // A missing or empty command word prints the usage and leaves the result at 0.
  if (command == nullptr || command[0] == '\0') {
    QVT_INFORM("%s", ControlUsage());
    return outcome;
  }
  const ControlCommand* found = FindCommand(command);
  if (found == nullptr) {
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0030 Error in control parameters entered: %s", command);
    return outcome;
  }
  // Null arguments become "", so command functions may read argument[0] without a check. The
  // outcome pointer lets STATUS fill in the handover fields.
  const ControlCall call{mode, argument1 != nullptr ? argument1 : "",
                         argument2 != nullptr ? argument2 : "", &outcome};
  outcome.result = found->function(call);
  return outcome;
}

void RunControlRequest(const char* command, const char* argument1, const char* argument2) {
  RunControl(ControlMode::kServedRequest, command, argument1, argument2);
}

// Needs the shared block for MarlinPath. Without it nothing is read or sent and the result is 0.
int PushLocalConfig() {
  const COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 0;
  // MarlinPath is cut at 259 characters and is expected to end in a separator, since
  // "config/policy.cfg" is appended directly.
  const std::string path = Cut(cv->MarlinPath, kMarlinPathChars) + "config/policy.cfg";
  QVT_TRACE(1, "Local config %s", path);
  std::optional<Payload> text = Payload::Allocate(kMaxFileBytes);
  if (!text) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).",
               kMaxFileBytes, errno);
    return 0;
  }
  auto fileError = [&path](const char* call, int error) {
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
               error, path);
    return 0;
  };
  UniqueFd fd = OpenProductFile(path, O_RDONLY);
  if (!fd) return fileError("open", errno);
  std::size_t got = 0;
  // Reads at most kMaxFileBytes - 1 bytes. Anything but a complete read is reported with errno
  // under the name "read".
  if (ReadAll(fd.get(), text->data(), kMaxFileBytes - 1, &got) != IoResult::kDone) {
    return fileError("read", errno);
  }
  // The descriptor is released before close, so UniqueFd does not close it a second time. A
  // failing close is reported like a read error.
  if (close(fd.release()) != 0) return fileError("close", errno);
  // An empty file is not sent, because the component would get a set-config request with no data.
  if (got == 0) {
    QVT_TRACE(0, "No config entries found for request - %d", 0);
    QVT_MESSAGE(QVT_LOG_ERROR,
                "QVT_E_0017 The policy configuration file is empty or cannot be opened.  Please "
                "correct the problem or re-install the product.");
    return 0;
  }
  // The 'S' request carries exactly the bytes read. It goes to target 0, this host, as the trusted
  // caller whatever the control mode.
  RpcHeader request = RequestHeader('S', 1, static_cast<std::uint32_t>(got));
  const int rc = Call(0, Caller::Trusted(), request, text->bytes().first(got)).header.RC;
  if (rc == 0) return 1;
  QVT_REPORT(QVT_LOG_ERROR, "RPC call to set client/server config data failed %d", rc);
  return 0;
}

}  // namespace qvt::rpc

// An atomic store, so Print on another thread sees either the old sink or the new one.
void QVT_SetControlOutput(ControlOutput output) { qvt::rpc::g_output = output; }

int QVT_Control(const char* command, const char* argument1, const char* argument2) {
  // The handover fields of the outcome are dropped here, so STATUS EXIT gives only its result.
  return qvt::rpc::RunControl(qvt::rpc::ControlMode::kTool, command, argument1, argument2).result;
}

void QVT_ControlRequest(const char* command, const char* argument1, const char* argument2) {
  qvt::rpc::RunControlRequest(command, argument1, argument2);
}

int QVT_PushLocalConfig() { return qvt::rpc::PushLocalConfig(); }
