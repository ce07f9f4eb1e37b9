#include "rpc/handlers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/bytes.h"
#include "common/cv.h"
#include "common/file.h"
#include "common/hash.h"
#include "diag/trace.h"
#include "policy/policy.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/control.h"
#include "rpc/rpc.h"

QVT_TRACE_MODULE("crpcutil");

namespace {

constexpr std::size_t kMarlinPathChars = 259;

std::string ProductFile(const char* name) {
  const COMMONVECTOR* cv = pCommonVector;
  std::string dir =
      cv != nullptr ? std::string(cv->MarlinPath, strnlen(cv->MarlinPath, kMarlinPathChars)) : "";
  return dir + name;
}

// A log file of this host; without a product directory, where the trace writes its
// lines instead.
std::string LogFile(const char* name) {
  const COMMONVECTOR* cv = pCommonVector;
  if (cv != nullptr && cv->MarlinPath[0] != '\0') return ProductFile("logs/") + name;
  return qvt::UserStateDirectory() + "/" + name;
}

void FileError(const char* call, int error, const std::string& path) {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
             error, path);
}

void* Allocate(std::size_t bytes) {
  void* block = std::calloc(1, bytes > 0 ? bytes : 1);
  if (block == nullptr) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).", bytes,
               errno);
  }
  return block;
}

void Fail(RpcHeader* response, std::int16_t rc) {
  response->RC = rc;
  response->Count = response->RecSize = 0;
}

// Shrinks buffer to count records of recSize bytes and hands it out, or fails the
// response.
void HandOut(RpcHeader* response, void* buffer, std::uint32_t count, std::uint32_t recSize,
             void** out) {
  const std::size_t bytes = std::size_t{count} * recSize;
  void* shrunk = std::realloc(buffer, bytes);
  if (shrunk == nullptr) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).", bytes,
               errno);
    std::free(buffer);
    Fail(response, RPC_FAILED);
    return;
  }
  response->Count = count;
  response->RecSize = recSize;
  *out = shrunk;
}

std::uint32_t PayloadWord(const void* payload, const RpcHeader& request, std::size_t offset) {
  if (payload == nullptr || std::uint64_t{request.Count} * request.RecSize < offset + 4) return 0;
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(payload) + offset, 4);
  return v;
}

// The log a Get Log or Delete Log names, or "" (traced) for a bad selector.
std::string SelectedLog(const RpcHeader& request, bool deleting) {
  if (request.Selector == 'U') {
    std::string path = LogFile("qvt.log");
    QVT_TRACE(3, "User error file %s", path);
    return path;
  }
  if (request.Selector == 'S') {
    std::string path = LogFile("qvtk.log");
    if (deleting) {
      QVT_TRACE(3, "System error file %s", path);
    } else {
      QVT_TRACE(3, "System error file %s, calling syscall to update file", path);
    }
    QVT_WriteKernelTrace();
    return path;
  }
  QVT_TRACE(0, "Bad log type %d", request.Selector);
  return std::string();
}

struct RuleArray {
  std::uint8_t* records;
};

int CopyRule(HTABLE*, void* record, int*, int ordinal, void* user) {
  auto* array = static_cast<RuleArray*>(user);
  std::uint8_t encoded[kRuleRecordSize];
  QVT_EncodeRuleRecord(*static_cast<POLICYRULE*>(record), encoded);
  std::memcpy(array->records + (ordinal - 1) * kRuleRecordSize, encoded, kRuleRecordSize);
  return 0;
}

// A fixed-size record filled by the kernel component; nothing handed out when it
// gives nothing.
void KernelRecord(RpcHeader* request, void* payload, RpcHeader* response, void** out,
                  std::uint32_t recSize) {
  qvt::ResponseHeader(*request, response, 1, recSize);
  void* record = Allocate(recSize);
  if (record == nullptr) return Fail(response, RPC_FAILED);
  QVT_RPCSysCall(request, payload, response, record);
  if (response->Count != 0 && response->RC == 0) {
    *out = record;
    return;
  }
  const std::uint32_t count = response->Count;
  const std::uint32_t bytes = response->Count * response->RecSize;
  const int rc = response->RC;
  std::free(record);
  Fail(response, response->RC);
  switch (request->Type) {
    case 'D':
      QVT_REPORT(QVT_LOG_ERROR, "Discovery error %d %d %d", count, bytes, rc);
      break;
    case 'A':
      QVT_TRACE(0, "Runtime alter bad rc, %d %d %d", count, bytes, rc);
      break;
    default:
      QVT_TRACE(0, "Runtime detail error or no records found %d %d %d", count, bytes, rc);
  }
}

// A local clear-cache request for address, on behalf of the message's sender.
void ClearCache(std::uint32_t sender, std::uint32_t address, std::uint8_t global,
                std::uint8_t hostCache) {
  if (QVT_SendClearCache(0, sender, address, global, hostCache) != 0) {
    char host[16];
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0033 The '%s' request failed to host '%s'.", "CLEARCACHE",
                QVT_FormatStr(host, "%i", sender));
  }
}

std::uint32_t MessageWord(const std::uint8_t* message, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, message + offset, 4);
  return v;
}

}  // namespace

void QVT_RPCSetConfig(RpcHeader* request, void* payload, RpcHeader* response, void**) {
  const std::string path = ProductFile("config/policy.cfg");
  QVT_TRACE(3, "Local policy file %s", path);
  qvt::ResponseHeader(*request, response, 0, 0);
  QVT_TRACE(3, "Updating config file %s", path);
  const std::size_t length = std::size_t{request->Count} * request->RecSize;
  // The new policy replaces the old whole, or not at all.
  qvt::FileReplacement file;
  if (!file.Open(path.c_str(), 0644) ||
      !file.Write(std::string_view(static_cast<const char*>(payload), payload ? length : 0)) ||
      !file.Commit()) {
    return Fail(response, RPC_FAILED);
  }

  const HTABLE templ = QVT_PolicyTableTemplate();
  HTABLE* table = hCreateTable(&templ);
  if (table == nullptr) return Fail(response, RPC_FAILED);
  QVT_ReadPolicyFile(path.c_str(), table, 0);
  int rules = 0;
  hStats(table, &rules, nullptr, nullptr);
  if (rules == 0) {
    // The kernel component keeps the rules it has.
    QVT_TRACE(1, "No rule table records are in the policy rule table");
    hDestroyTable(table);
    return;
  }
  QVT_TRACE(2, "Setting %d new rules", rules);
  RuleArray array{static_cast<std::uint8_t*>(Allocate(std::size_t(rules) * kRuleRecordSize))};
  if (array.records == nullptr) {
    hDestroyTable(table);
    return Fail(response, RPC_FAILED);
  }
  hWalk(table, CopyRule, &array);
  hDestroyTable(table);
  RpcHeader copy = *request;
  copy.Count = static_cast<std::uint32_t>(rules);
  copy.RecSize = kRuleRecordSize;
  QVT_RPCSysCall(&copy, array.records, response, nullptr);
  std::free(array.records);
}

void QVT_RPCGetConfig(RpcHeader* request, void*, RpcHeader* response, void** out) {
  const std::string path = ProductFile("config/policy.cfg");
  QVT_TRACE(3, "Local policy file %s", path);
  qvt::ResponseHeader(*request, response, 1, kMaxFileBytes);
  void* buffer = Allocate(kMaxFileBytes);
  if (buffer == nullptr) return Fail(response, RPC_FAILED);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FileError("open", errno, path);
    std::free(buffer);
    return Fail(response, 2);  // the product's answer for a missing policy file
  }
  const ssize_t n = read(fd, buffer, kMaxFileBytes);
  const int readError = errno;
  if (close(fd) != 0 || n < 0) {
    FileError(n < 0 ? "read" : "close", n < 0 ? readError : errno, path);
    std::free(buffer);
    return Fail(response, RPC_FAILED);
  }
  if (n == 0) {
    QVT_TRACE(0, "No config entries found for request - %d", static_cast<int>(n));
    std::free(buffer);
    return Fail(response, RPC_OK);
  }
  HandOut(response, buffer, 1, static_cast<std::uint32_t>(n), out);
}

void QVT_RPCGetLog(RpcHeader* request, void* payload, RpcHeader* response, void** out) {
  std::uint32_t limit = PayloadWord(payload, *request, 0);
  if (limit > kMaxFileBytes) limit = kMaxFileBytes;
  const std::string path = SelectedLog(*request, false);
  if (path.empty()) return Fail(response, RPC_FAILED);
  qvt::ResponseHeader(*request, response, 0, 0);
  void* buffer = Allocate(limit);
  if (buffer == nullptr) return Fail(response, RPC_FAILED);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FileError("open", errno, path);
    std::free(buffer);
    return Fail(response, RPC_FAILED);
  }
  // The end of the log is what matters.
  const off_t length = lseek(fd, 0, SEEK_END);
  const off_t start = length > static_cast<off_t>(limit) ? length - limit : 0;
  if (length < 0 || lseek(fd, start, SEEK_SET) < 0) {
    FileError("lseek", errno, path);
    close(fd);
    std::free(buffer);
    return Fail(response, RPC_FAILED);
  }
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FileError("read", errno, path);
      close(fd);
      std::free(buffer);
      return Fail(response, RPC_FAILED);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    FileError("close", errno, path);
    std::free(buffer);
    return Fail(response, RPC_FAILED);
  }
  if (got == 0) {
    std::free(buffer);
    return Fail(response, RPC_OK);
  }
  HandOut(response, buffer, 1, static_cast<std::uint32_t>(got), out);
}

void QVT_RPCDeleteLog(RpcHeader* request, void*, RpcHeader* response, void**) {
  const std::string path = SelectedLog(*request, true);
  if (path.empty()) return Fail(response, RPC_FAILED);
  qvt::ResponseHeader(*request, response, 0, 0);
  // Emptied, not removed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    FileError("open", errno, path);
    return Fail(response, RPC_FAILED);
  }
  if (close(fd) != 0) {
    FileError("close", errno, path);
    Fail(response, RPC_FAILED);
  }
}

void QVT_RPCRuntime(RpcHeader* request, void* payload, RpcHeader* response, void** out) {
  std::uint32_t most = PayloadWord(payload, *request, 0);
  if (most > kMaxRuntimeRecords) {
    QVT_TRACE(0, "Could not allocate max runtime records %d (adjusting)", most);
    most = kMaxRuntimeRecords;
  }
  qvt::ResponseHeader(*request, response, most, kRuntimeRecordSize);
  void* buffer = Allocate(std::size_t{most} * kRuntimeRecordSize);
  if (buffer == nullptr) return Fail(response, RPC_FAILED);
  QVT_RPCSysCall(request, payload, response, buffer);
  if (response->Count == 0 || response->RC != 0) {
    QVT_TRACE(0, "No runtime entries found for GET_RUNTIME request %d %d %d", response->Count,
              response->Count * response->RecSize, response->RC);
    std::free(buffer);
    return Fail(response, response->RC);
  }
  if (response->Count > most || response->RecSize != kRuntimeRecordSize) {
    std::free(buffer);
    return Fail(response, RPC_KERNEL_REJECTED);
  }
  HandOut(response, buffer, response->Count, kRuntimeRecordSize, out);
}

void QVT_RPCDetailRuntime(RpcHeader* request, void* payload, RpcHeader* response, void** out) {
  KernelRecord(request, payload, response, out, 188);
}

void QVT_RPCAlterRuntime(RpcHeader* request, void* payload, RpcHeader* response, void** out) {
  KernelRecord(request, payload, response, out, 16);
}

void QVT_RPCDiscovery(RpcHeader* request, void* payload, RpcHeader* response, void** out) {
  KernelRecord(request, payload, response, out, 60);
}

void QVT_RPCKernelRequest(RpcHeader* request, void* payload, RpcHeader* response, void**) {
  QVT_RPCSysCall(request, payload, response, nullptr);
}

void QVT_RPCHostInfo(RpcHeader* request, void*, RpcHeader* response, void** out) {
  qvt::ResponseHeader(*request, response, 1, kHostInfoRecordSize);
  auto* record = static_cast<std::uint8_t*>(Allocate(kHostInfoRecordSize));
  if (record == nullptr) return Fail(response, RPC_FAILED);
  if (const COMMONVECTOR* cv = pCommonVector) {
    std::memcpy(record, &cv->VersInfo, 2);
    std::memcpy(record + 2, &cv->OSInfo, 2);
    std::memcpy(record + 4, &cv->Flags, 4);
    std::memcpy(record + 16, cv->OSString, 15);
    record[32] = cv->AdminUserID[0] != '\0' ? 1 : 0;
    std::memcpy(record + 36, &cv->Features, 4);
  }
  QVT_HOSTINFO info{};
  const int result = QVT_SysCall(qvt::kernel::kHostInfo, &info);
  if (result != QVT_SYS_OK) {
    QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making HOSTINFO system call", result);
    std::free(record);
    return Fail(response, result == QVT_SYS_NOANSWER ? RPC_FAILED : RPC_KERNEL_REJECTED);
  }
  std::memcpy(record + 8, &info.Version, 2);
  std::memcpy(record + 10, &info.OSInfo, 2);
  std::memcpy(record + 12, &info.Flags, 4);
  *out = record;
}

void QVT_RPCReportInfo(RpcHeader* request, void*, RpcHeader* response, void** out) {
  qvt::ResponseHeader(*request, response, 1, kReportRecordSize);
  auto* record = static_cast<std::uint8_t*>(Allocate(kReportRecordSize));
  if (record == nullptr) return Fail(response, RPC_FAILED);
  std::uint32_t report[qvt::kernel::kReportWords] = {};
  const int result = QVT_SysCall(qvt::kernel::kReport, report);
  if (result != QVT_SYS_OK) {
    QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making REPORT system call", result);
    std::free(record);
    return Fail(response, result == QVT_SYS_NOANSWER ? RPC_FAILED : RPC_KERNEL_REJECTED);
  }
  std::memcpy(record, report, qvt::kernel::kReportSize);
  const std::uint32_t now = static_cast<std::uint32_t>(time(nullptr));
  std::memcpy(record + 124, &now, 4);
  *out = record;
}

void QVT_RPCUserMessage(RpcHeader* request, void* payload, RpcHeader* response, void**) {
  char text[249] = {};
  const std::size_t length = std::size_t{request->Count} * request->RecSize;
  if (payload != nullptr) {
    std::memcpy(text, payload, std::min<std::size_t>(length, 248));
  }
  const std::uint32_t type = PayloadWord(payload, *request, 248);
  QVT_TRACE(0, "Remote msg rcvd from %i <%s>", request->SrcAddr, text);
  switch (type) {
    case 0:
    case 3:
      QVT_MESSAGE(QVT_LOG_ERROR, "%s", text);
      break;
    case 4:
      QVT_MESSAGE(QVT_LOG_WARNING, "%s", text);
      break;
    case 5:
      QVT_MESSAGE(QVT_LOG_INFO, "%s", text);
      break;
    case 6:
      QVT_TRACE(0, "REMOTE SECURITY MSG <%s>", text);
      break;
    case 1:
    case 2:
      QVT_TRACE(0, "REMOTE DEBUG MSG <%s>", text);
      break;
    default:
      QVT_TRACE(0, "Unknown RPC MessageType %d <%s>", type, text);
  }
  qvt::ResponseHeader(*request, response, 0, 0);
  response->Flags = 0;
}

void QVT_RPCControlRequest(RpcHeader* request, void* payload, RpcHeader*, void**) {
  // Three strings of 64 bytes: command, argument 1, argument 2.
  char words[3][65] = {};
  const std::size_t length = std::size_t{request->Count} * request->RecSize;
  for (std::size_t i = 0; i < 3 && payload != nullptr; ++i) {
    if (length >= (i + 1) * 64) {
      std::memcpy(words[i], static_cast<const char*>(payload) + i * 64, 64);
    }
  }
  QVT_ControlRequest(words[0], words[1], words[2]);
}

int QVT_SendClearCache(std::uint32_t target, std::uint32_t sender, std::uint32_t address,
                       std::uint8_t global, std::uint8_t hostCache) {
  RpcHeader request = qvt::RequestHeader('C', 1, kClearCacheRecordSize);
  request.Flags = 0;
  request.SrcAddr = sender;
  std::uint8_t payload[kClearCacheRecordSize] = {};
  std::memcpy(payload, &address, 4);
  payload[4] = global;
  payload[5] = hostCache;
  RpcHeader response;
  void* answer = nullptr;
  const int rc = QVT_RPC(target, &request, payload, &response, &answer);
  std::free(answer);
  return rc;
}

void QVT_RPCClearCacheMessage(std::uint8_t* message) {
  RpcHeader header;
  std::memcpy(&header, message, kRpcHeaderSize);
  const std::uint8_t global = message[148];
  const std::uint8_t hostCache = message[149];
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t address = MessageWord(message, 124 + 4 * i);
    if (address == 0) {
      if (i > 0) break;
      QVT_TRACE(1, "Rcvd UDP clearcache with global 'ClearHosts' from %i", header.SrcAddr);
      ClearCache(header.SrcAddr, 0, global, hostCache);
      break;
    }
    ClearCache(header.SrcAddr, address, global, hostCache);
  }
}

void QVT_RPCBootMessage(std::uint8_t* message) {
  RpcHeader header;
  std::memcpy(&header, message, kRpcHeaderSize);
  if (MessageWord(message, 144) == 0) {
    std::memcpy(message + 144, &header.SrcAddr, 4);
    QVT_TRACE(1, "Filling in NIC addr for remote system %i", header.SrcAddr);
  }
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t address = MessageWord(message, 144 + 4 * i);
    if (address != 0) ClearCache(header.SrcAddr, address, 0, 1);
  }
}
