#include "rpc/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/address.h"
#include "common/cv.h"
#include "common/profile.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/handlers.h"
#include "rpc/rpc.h"

QVT_TRACE_MODULE("crpcutil");

namespace {

constexpr std::size_t kHostChars = 127;
constexpr std::size_t kNameChars = 15;
constexpr std::size_t kLabelWidth = 26;

ControlOutput g_output = nullptr;

// An information line: written, shown to the user, and printed where a console asked.
template <class... Args>
void InformAt(int line, qvt::Format<Args...> format, const Args&... args) {
  qvt::ErrnoSaver saved;
  QVT_TraceEnter();
  qvt::SetTraceSite(kTraceModule, line);
  QVT_FormatMsg(format, args...);
  QVT_Trace(QVT_cTraceStr, QVT_LOG_INFO, 0);
  qvt::ShowTraceMessage(QVT_LOG_INFO);
  if (g_output != nullptr) g_output(QVT_cTraceStr);
  QVT_TraceLeave();
}
#define Inform(...) InformAt(__LINE__, __VA_ARGS__)

std::string Cut(const char* text, std::size_t chars) {
  return std::string(text, strnlen(text, chars));
}

// The target of a host argument: 0 and the host's name for an empty one. False when
// the argument names no host (shown to the user).
bool HostArgument(const char* argument, std::uint32_t* target, std::string* text) {
  if (argument[0] == '\0') {
    *target = 0;
    const COMMONVECTOR* cv = pCommonVector;
    *text = cv != nullptr ? Cut(cv->LocalHostName, sizeof cv->LocalHostName) : "";
    return true;
  }
  *text = Cut(argument, kHostChars);
  *target = QVT_ParseAddress(text->c_str());
  if (*target != 0) return true;
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.", *text);
  return false;
}

void RequestFailed(const char* command, const std::string& host) {
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0033 The '%s' request failed to host '%s'.", command, host);
}

// Sends request to target; the response payload (or null) goes to *answer.
int Send(std::uint32_t target, RpcHeader* request, void* payload, RpcHeader* response,
         void** answer) {
  return QVT_RPC(target, request, payload, response, answer);
}

int Reset(const char* argument) {
  std::uint32_t target = 0;
  std::string host;
  if (!HostArgument(argument, &target, &host)) return 0;
  if (target != 0) QVT_TRACE(1, "Remote version request to host %s %i", host, ntohl(target));
  RpcHeader request = qvt::RequestHeader('E', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  const int rc = Send(target, &request, nullptr, &response, &answer);
  std::free(answer);
  if (rc != 0) {
    RequestFailed("RESET", host);
    return 0;
  }
  return 1;
}

const char* ProductText(std::uint32_t features) {
  switch (features & 3) {
    case 3:
      return "Compacta and Cloaker";
    case 1:
      return "Compacta";
    case 2:
      return "Cloaker";
    default:
      return "?UNKNOWN?";
  }
}

const char* Scope(bool international) { return international ? "International" : "Domestic"; }

int HostInfo(const char* argument) {
  std::uint32_t target = 0;
  std::string host;
  if (!HostArgument(argument, &target, &host)) return 0;
  if (target != 0) QVT_TRACE(1, "Remote version request to host %s %i", host, ntohl(target));
  RpcHeader request = qvt::RequestHeader('H', 1, 16);
  std::uint8_t zero[16] = {};
  RpcHeader response;
  void* answer = nullptr;
  const int rc = Send(target, &request, zero, &response, &answer);
  if (rc == RPC_INCOMPATIBLE) {
    const int level = (response.VersInfo >> 8) & 0x1F;
    if (level <= 2) {
      QVT_MESSAGE(QVT_LOG_ERROR,
                  "QVT_E_0040 This host is at a newer compatibily level than remote host %i.  "
                  "All sessions with that host will have NO compression or encryption!",
                  response.SrcAddr);
    } else {
      QVT_MESSAGE(QVT_LOG_ERROR,
                  "QVT_E_0039 This host is at an older compatibily level than remote host %i.  "
                  "All sessions with that host will have NO compression or encryption!",
                  response.SrcAddr);
    }
    Inform("QVT_I_0014 %s %s %v %s", "?UNKNOWN?", "user", response.VersInfo,
           Scope(response.HostFlags[0] & 1));
    std::free(answer);
    return 0;
  }
  if (rc != 0 || answer == nullptr || response.Count * response.RecSize < kHostInfoRecordSize) {
    std::free(answer);
    RequestFailed("HOSTINFO", host);
    return 0;
  }
  const auto* record = static_cast<const std::uint8_t*>(answer);
  std::uint16_t vers, os, kernelVers, kernelOs;
  std::uint32_t kernelFlags, features;
  std::memcpy(&vers, record, 2);
  std::memcpy(&os, record + 2, 2);
  std::memcpy(&kernelVers, record + 8, 2);
  std::memcpy(&kernelOs, record + 10, 2);
  std::memcpy(&kernelFlags, record + 12, 4);
  std::memcpy(&features, record + 36, 4);
  const std::string osString = Cut(reinterpret_cast<const char*>(record + 16), 15);
  const char* product = ProductText(features);
  Inform("QVT_I_0014 %s %s %v %s", product, "user", vers, Scope(record[4] & 1));
  Inform("QVT_I_0015 %s %s %o [%s]", product, "user", os, osString);
  Inform("QVT_I_0014 %s %s %v %s", product, "kernel", kernelVers, Scope(kernelFlags & 1));
  Inform("QVT_I_0015 %s %s %o [%s]", product, "kernel", kernelOs, osString);
  std::free(answer);
  return 1;
}

// "None", or the day and time in local time: "dd hh:mm:ss" with the day padded by a
// blank, as the calendar form shows it.
std::string TimeText(std::uint32_t seconds) {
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

std::string CountText(std::uint32_t low, std::uint32_t gig) {
  char text[kFormatCountSize];
  QVT_FormatCount(low, gig, text, sizeof text);
  return text;
}

std::string RatioText(std::uint32_t partLow, std::uint32_t partGig, std::uint32_t totalLow,
                      std::uint32_t totalGig) {
  if (totalLow == 0 && totalGig == 0) return "0%";
  const double total = totalLow + totalGig * 1024000000.0;
  const double part = partLow + partGig * 1024000000.0;
  const long ratio = 100 - static_cast<long>(part * 100 / total);
  return std::to_string(ratio) + "%";
}

std::string Label(const char* label) {
  std::string padded(label);
  if (padded.size() < kLabelWidth) padded.resize(kLabelWidth, ' ');
  return padded;
}

int Report(const char* argument) {
  std::uint32_t target = 0;
  std::string host;
  if (!HostArgument(argument, &target, &host)) return 0;
  if (target != 0) QVT_TRACE(1, "Remote report request to host %s %i", host, ntohl(target));
  RpcHeader request = qvt::RequestHeader('N', 1, 16);
  std::uint8_t zero[16] = {};
  RpcHeader response;
  void* answer = nullptr;
  const int rc = Send(target, &request, zero, &response, &answer);
  if (rc != 0 || answer == nullptr || response.Count * response.RecSize < kReportRecordSize) {
    std::free(answer);
    RequestFailed("REPORT", host);
    return 0;
  }
  std::uint32_t w[36];
  std::memcpy(w, answer, sizeof w);
  std::free(answer);
  // The report record's words: 0 LastResetTime, then the counters in the common
  // vector's order, 31 the current time.
  enum {
    kReset = 0,
    kCH = 1,
    kMH = 3,
    kPackets = 5,
    kReduced = 7,
    kCompactaPackets = 9,
    kBytes = 11,
    kCompressed = 13,
    kCompactaBytes = 15,
    kCloakerBytes = 17,
    kCantCompress = 19,
    kSkipCompress = 20,
    kTcpSessions = 21,
    kUdpSessions = 22,
    kMarlinSessions = 23,
    kNonMarlinSessions = 24,
    kCloakerSessions = 25,
    kCompactaSessions = 26,
    kNow = 31,
  };
  auto pair = [&](int at) { return CountText(w[at], w[at + 1]); };
  auto line = [&](const char* label, const std::string& value) {
    Inform("QVT_I_0006 %s : %s", Label(label), value);
  };
  line("LastResetTime", TimeText(w[kReset]));
  line("CurrentStatTime", TimeText(w[kNow]));
  line("TotalCH", pair(kCH));
  line("TotalMH", pair(kMH));
  line("TotalPackets", pair(kPackets));
  line("CompactaPackets", pair(kCompactaPackets));
  line("ReducedPackets", pair(kReduced));
  line("Reduction Ratio",
       RatioText(w[kReduced], w[kReduced + 1], w[kCompactaPackets], w[kCompactaPackets + 1]));
  line("TotalBytes", pair(kBytes));
  line("CompressedBytes", pair(kCompressed));
  line("Compression Ratio",
       RatioText(w[kCompressed], w[kCompressed + 1], w[kCompactaBytes], w[kCompactaBytes + 1]));
  line("CompactaBytes", pair(kCompactaBytes));
  line("CloakerBytes", pair(kCloakerBytes));
  Inform("QVT_I_0006 %s : %d", Label("TotalCantCompressPackets"), w[kCantCompress]);
  Inform("QVT_I_0006 %s : %d", Label("TotalSkipCompressPackets"), w[kSkipCompress]);
  line("TotalTCPSessions", CountText(w[kTcpSessions], 0));
  line("TotalUDPSessions", CountText(w[kUdpSessions], 0));
  line("TotalMarlinSessions", CountText(w[kMarlinSessions], 0));
  line("TotalNonMarlinSessions", CountText(w[kNonMarlinSessions], 0));
  line("CloakerSessions", CountText(w[kCloakerSessions], 0));
  line("CompactaSessions", CountText(w[kCompactaSessions], 0));
  return 1;
}

// TRACE and HOOK: a name when the argument starts with a letter, else a process.
int Target(const char* argument, bool hook) {
  if (std::isalpha(static_cast<unsigned char>(argument[0]))) {
    std::string name = Cut(argument, kNameChars);
    if (hook) {
      QVT_TRACE(0, "Setting Hook COMMAND to %s", name);
    } else {
      QVT_TRACE(0, "Setting trace COMMAND to %s", name);
    }
    return QVT_SysCall(hook ? qvt::kernel::kHookProgram : qvt::kernel::kTraceProgram,
                       name.data()) == QVT_SYS_OK;
  }
  const std::int32_t pid = std::atoi(argument);
  if (hook) {
    QVT_TRACE(0, "Setting Hook PID to %d", pid);
  } else {
    QVT_TRACE(0, "Setting trace PID to %d", pid);
  }
  return QVT_SysCallValue(hook ? qvt::kernel::kHookPid : qvt::kernel::kTracePid,
                          static_cast<std::uint32_t>(pid)) == QVT_SYS_OK;
}

int Level(const char* argument, bool dump) {
  if (argument[0] == '\0') return 0;
  COMMONVECTOR* cv = pCommonVector;
  const std::int32_t level = std::atoi(argument);
  if (dump) {
    QVT_TRACE(0, "Setting dump level to %d", level);
  } else {
    QVT_TRACE(0, "Setting trace level to %d", level);
  }
  if (cv == nullptr) return 0;
  (dump ? cv->DumpLevel : cv->TraceLevel) = level;
  return QVT_SysCall(dump ? qvt::kernel::kDumpLevel : qvt::kernel::kTraceLevel, cv) == QVT_SYS_OK;
}

int Dump(const char* argument) {
  if (argument[0] != '\0') {
    QVT_SysCallValue(qvt::kernel::kDumpTable, static_cast<std::uint32_t>(std::atoi(argument)));
    return 1;
  }
  static constexpr const char* kTables[] = {"Common Vector",    "TCP RunTime",    "UDP RunTime",
                                            "UDP Port",         "Socket",         "WSA Select",
                                            "PID Table",        "Policy Table",   "Cache Table",
                                            "Host Cache Table", "FTP Event Table"};
  Inform("QVT_I_0013 #P Table ID's:");
  for (int i = 0; i < static_cast<int>(std::size(kTables)); ++i) Inform("\t%d : %s", i, kTables[i]);
  return 0;
}

int Status(const char* argument, bool mayExit) {
  std::uint32_t state = 0;
  QVT_SysCall(qvt::kernel::kStatus, &state);
  if (state <= 3 && strcasecmp(argument, "EXIT") == 0) {
    if (mayExit) std::exit(static_cast<int>(state));
    // A served control request never ends the server: the state is printed instead.
  }
  switch (state) {
    case 0:
      Inform("QVT_I_0009 #P #V inactive.");
      break;
    case 2:
      Inform("QVT_I_0010 #P #V active.");
      break;
    case 3:
      Inform("QVT_I_0011 #P #V being inactivated.");
      break;
    case 1:
      Inform("QVT_I_0012 #P #V activating.");
      break;
    default:
      break;
  }
  return 1;
}

int Reinit() {
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 0;
  COMMONVECTOR* block = static_cast<COMMONVECTOR*>(std::calloc(1, sizeof(COMMONVECTOR)));
  if (block == nullptr) return 0;
  QVT_InitCommonVector(block);
  std::memcpy(block->ControlHosts, cv->ControlHosts, sizeof block->ControlHosts);
  std::memcpy(block->NICAddrs, cv->NICAddrs, sizeof block->NICAddrs);
  QVT_SysCall(qvt::kernel::kReinitialise, block);
  std::free(block);
  return QVT_PushLocalConfig();
}

int InitDns() {
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 0;
  QVT_TRACE(1, "My IP Address was already set, reinitialize anyway %i", cv->LocalIPAddress);
  const std::string name = Cut(cv->LocalHostName, sizeof cv->LocalHostName);
  const std::uint32_t address = QVT_ParseAddress(name.c_str());
  if (address == 0) {
    cv->LocalIPAddress = 0;
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.", name);
    return 0;
  }
  cv->LocalIPAddress = ntohl(address);
  QVT_TRACE(1, "Reinitializing my IP Address %i", cv->LocalIPAddress);
  QVT_SysCall(qvt::kernel::kLocalAddress, cv);
  return QVT_PushLocalConfig() != 0 ? 1 : 0;
}

bool ClearCacheRequest(std::uint32_t target, std::uint32_t address, std::uint8_t global,
                       std::uint8_t hostCache) {
  return QVT_SendClearCache(target, 0, address, global, hostCache) == 0;
}

int ClearCache(const char* toHost, const char* clearHost) {
  const COMMONVECTOR* cv = pCommonVector;
  std::uint8_t global = 1;
  const std::uint8_t hostCache = 1;
  std::uint32_t target = 0;
  std::string toText = toHost;
  if (toHost[0] != '\0' && std::strcmp(toHost, "0") != 0) {
    toText = Cut(toHost, kHostChars);
    target = QVT_ParseAddress(toText.c_str());
    if (target == 0) {
      QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.", toText);
      return 0;
    }
    global = 0;
  }
  const std::uint32_t localAddress = cv != nullptr ? cv->LocalIPAddress : 0;
  std::uint32_t address = 0;
  std::string clearText = clearHost;
  if (clearHost[0] == '\0') {
    address = localAddress;
    clearText = cv != nullptr ? Cut(cv->LocalHostName, sizeof cv->LocalHostName) : "";
  } else if (std::strcmp(clearHost, "0") != 0) {
    clearText = Cut(clearHost, kHostChars);
    address = ntohl(QVT_ParseAddress(clearText.c_str()));
    if (address == 0) {
      QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.",
                  clearText);
      return 0;
    }
  }
  QVT_TRACE(1, "Clear cache request (global %d / hostcache %d) to host '%s' %i, for host '%s' %i",
            global, hostCache, toText, ntohl(target), clearText, address);
  if (!ClearCacheRequest(target, address, global, hostCache)) {
    RequestFailed("CLEARCACHE", toText);
    return 0;
  }
  if (global == 1) {
    std::uint8_t message[kRpcHeaderSize + 128] = {};
    RpcHeader header = qvt::RequestHeader('J', 1, 128);
    std::memcpy(header.Eye, "URPC", 4);
    header.Flags = 2;
    header.SrcAddr = localAddress;
    std::memcpy(message, &header, sizeof header);
    if (address == localAddress && cv != nullptr) {
      std::memcpy(message + 124, cv->NICAddrs, sizeof cv->NICAddrs);
    } else {
      std::memcpy(message + 124, &address, 4);
    }
    message[148] = 0;
    message[149] = hostCache;
    QVT_TRACE(1, "Sending a UDP CLEARCACHE broadcast to %i", 0xFFFFFFFFu);
    QVT_UDP_RPC(0xFFFFFFFF, message);
  }
  if (target == 0 && address == localAddress) {
    QVT_TRACE(1, "Special case CLEARCACHE, clear ME of EVERYONE");
    if (!ClearCacheRequest(0, 0, 0, hostCache)) {
      RequestFailed("CLEARCACHE", toText);
      return 0;
    }
  }
  return 1;
}

int Usage() {
  Inform(
      "QVT_I_0016 qvtctrl format:\n\tHOSTINFO [remhost]\n\tREPORT [remhost]\n\tRESET "
      "[remhost]\n\tREINIT\n\tMESSAGES\n\tEVENTS\n\tTRACE [command|pid]\n\tDUMP [table]\n\tHOOK "
      "command|pid\n\tCLEARCACHE [tohost|0 [clearhost|0] ]\n\tTRACELEVEL level\n\tDUMPLEVEL "
      "level\n\tSTATUS\n");
  return 0;
}

int Run(const char* command, const char* a1, const char* a2, bool mayExit) {
  if (command == nullptr || command[0] == '\0') return Usage();
  auto is = [command](const char* word) { return strcasecmp(command, word) == 0; };
  if (is("CLEARCACHE")) return ClearCache(a1, a2);
  if (is("STATUS")) return Status(a1, mayExit);
  if (is("REINIT")) return Reinit();
  if (is("INITDNS")) return InitDns();
  if (is("RESET")) return Reset(a1);
  if (is("HOSTINFO")) return HostInfo(a1);
  if (is("REPORT")) return Report(a1);
  if (is("EVENTS")) {
    QVT_FlushKernelMessages();
    return 1;
  }
  if (is("MESSAGES")) {
    QVT_WriteKernelTrace();
    return 1;
  }
  if (is("TRACE")) return a1[0] == '\0' ? 0 : Target(a1, false);
  if (is("TRACELEVEL")) return Level(a1, false);
  if (is("DUMPLEVEL")) return Level(a1, true);
  if (is("HOOK")) {
    if (a1[0] != '\0') return Target(a1, true);
    QVT_REPORT(QVT_LOG_ERROR, "Invalid parms on HOOK, PID or Command is required");
    return 0;
  }
  if (is("DUMP")) return Dump(a1);
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0030 Error in control parameters entered: %s", command);
  return 0;
}

}  // namespace

void QVT_SetControlOutput(ControlOutput output) { g_output = output; }

int QVT_Control(const char* command, const char* argument1, const char* argument2) {
  return Run(command, argument1 != nullptr ? argument1 : "", argument2 != nullptr ? argument2 : "",
             true);
}

void QVT_ControlRequest(const char* command, const char* argument1, const char* argument2) {
  Run(command, argument1 != nullptr ? argument1 : "", argument2 != nullptr ? argument2 : "", false);
}

int QVT_PushLocalConfig() {
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return 0;
  const std::string path =
      std::string(cv->MarlinPath, strnlen(cv->MarlinPath, 259)) + "config/policy.cfg";
  QVT_TRACE(1, "Local config %s", path);
  char* text = static_cast<char*>(std::calloc(1, kMaxFileBytes));
  if (text == nullptr) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).",
               kMaxFileBytes, errno);
    return 0;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
               "open", errno, path);
    std::free(text);
    return 0;
  }
  const ssize_t n = read(fd, text, kMaxFileBytes - 1);
  const int readError = errno;
  if (close(fd) != 0 || n < 0) {
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
               n < 0 ? "read" : "close", n < 0 ? readError : errno, path);
    std::free(text);
    return 0;
  }
  if (n == 0) {
    QVT_TRACE(0, "No config entries found for request - %d", static_cast<int>(n));
    QVT_MESSAGE(QVT_LOG_ERROR,
                "QVT_E_0017 The policy configuration file is empty or cannot be opened.  Please "
                "correct the problem or re-install the product.");
    std::free(text);
    return 0;
  }
  // The local request passes the admin check without credentials.
  char adminUser[sizeof cv->AdminUserID];
  std::memcpy(adminUser, cv->AdminUserID, sizeof adminUser);
  const std::int32_t outgoing = cv->EnableOutgoingAdmin;
  cv->AdminUserID[0] = '\0';
  cv->EnableOutgoingAdmin = 1;
  RpcHeader request = qvt::RequestHeader('S', 1, static_cast<std::uint32_t>(n));
  RpcHeader response;
  void* answer = nullptr;
  const int rc = QVT_RPC(0, &request, text, &response, &answer);
  cv->EnableOutgoingAdmin = outgoing;
  std::memcpy(cv->AdminUserID, adminUser, sizeof adminUser - 1);
  cv->AdminUserID[sizeof adminUser - 1] = '\0';
  std::free(answer);
  std::free(text);
  if (rc == 0) return 1;
  QVT_REPORT(QVT_LOG_ERROR, "RPC call to set client/server config data failed %d", rc);
  return 0;
}
