/*
 * Carries out request types on this host and returns each answer as a Response whose header and
 * payload the handlers build. Most handlers set the response header from the request with
 * ResponseHeader, allocate a payload through Allocate, fill it from a file, the kernel component
 * (KernelRequest or QVT_SysCall) or the common vector, and hand it out. Error paths go through
 * Fail, which clears the counts and the payload. SetConfig writes the policy file and loads its
 * rules while holding PolicyLock. The last functions act on datagram messages, turning clear-cache
 * and boot messages into local clear-cache requests.
 */
#include "rpc/handlers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "common/cv.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/io.h"
#include "common/printable.h"
#include "common/product_file.h"
#include "common/report_limiter.h"
#include "diag/trace.h"
#include "policy/policy.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/peer_reports.h"
#include "rpc/service.h"

QVT_TRACE_MODULE("crpcutil");

namespace qvt::rpc {
namespace {

// Upper bound on the characters read from MarlinPath, so a path with no terminator still ends
// there.
constexpr std::size_t kMarlinPathChars = 259;

std::string ProductFile(const char* name) {
  const COMMONVECTOR* cv = pCommonVector;
  std::string dir =
      cv != nullptr ? std::string(cv->MarlinPath, strnlen(cv->MarlinPath, kMarlinPathChars)) : "";
  // name is appended with no separator between, and with no common vector it is used alone.
  return dir + name;
}

// A log file of this host; without a product directory, where the trace writes its
// lines instead.
std::string LogFile(const char* name) {
  const COMMONVECTOR* cv = pCommonVector;
  // An empty MarlinPath counts as no product directory.
  if (cv != nullptr && cv->MarlinPath[0] != '\0') return ProductFile("logs/") + name;
  return UserStateDirectory() + "/" + name;
}

void FileError(const char* call, int error, const std::string& path) {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
             error, path);
}

// Reports a failed allocation with errno; callers turn the empty result into RPC_FAILED.
std::optional<Payload> Allocate(std::size_t bytes) {
  std::optional<Payload> payload = Payload::Allocate(bytes);
  if (!payload) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).", bytes,
               errno);
  }
  return payload;
}

// Takes the response by value and clears Count, RecSize and payload, so a failed answer never
// carries half-filled data; rc may also be RPC_OK for an empty answer.
Response Fail(Response response, std::int16_t rc) {
  response.header.RC = rc;
  response.header.Count = response.header.RecSize = 0;
  response.payload.Reset();
  return response;
}

// Keeps the first bytes of payload as one record of the response.
Response HandOut(Response response, Payload payload, std::size_t bytes) {
  // For example, a 300-byte config file read into a buffer of kMaxFileBytes goes out as Count 1,
  // RecSize 300.
  if (!payload.Shrink(bytes)) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).", bytes,
               errno);
    return Fail(std::move(response), RPC_FAILED);
  }
  response.header.Count = 1;
  response.header.RecSize = static_cast<std::uint32_t>(bytes);
  response.payload = std::move(payload);
  return response;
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
    // Has the kernel component write its trace to the file before the file is read or emptied.
    QVT_WriteKernelTrace();
    return path;
  }
  // Any selector but 'U' or 'S' gives the empty path, which callers answer with RPC_FAILED.
  QVT_TRACE(0, "Bad log type %d", request.Selector);
  return std::string();
}

// ---------------------------------------------------------------------------------
// The policy file's lock.

std::atomic<std::chrono::milliseconds::rep> g_policyLockWait{10000};

// Held from the write of the policy file until the kernel component has its rules,
// so that another set-config (a thread of this process or another process) cannot
// put its file or its rules between the two. The lock is an flock() on the directory
// that holds the file, which every set-config can open; each opens it anew, and
// locks of separate opens exclude each other within a process as between processes.
class PolicyLock {
 public:
  explicit PolicyLock(const std::string& directory) : directory_(directory) {}
  // Unlocks only what Acquire locked; the descriptor itself is closed by fd_.
  ~PolicyLock() {
    if (locked_) flock(fd_.get(), LOCK_UN);
  }
  PolicyLock(const PolicyLock&) = delete;
  PolicyLock& operator=(const PolicyLock&) = delete;

  // Waits for the lock until the wait has passed; false, reported, when it cannot be
  // had.
  bool Acquire() {
    // The deadline is fixed before the open, and g_policyLockWait is read anew on each Acquire, so
    // a SetPolicyLockWait from another thread applies to the next set-config.
    const auto deadline = IoClock::now() + std::chrono::milliseconds(g_policyLockWait.load());
    fd_.reset(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without the directory there is no file to write, and writing it says so.
    if (!fd_ && (errno == ENOENT || errno == ENOTDIR)) return true;
    if (!fd_) {
      FileError("open", errno, directory_);
      return false;
    }
    // Another holder keeps it only for one request; polling with a growing pause
    // finds it free soon after, without a thread of its own to wait.
    auto pause = std::chrono::milliseconds(1);
    while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      // EWOULDBLOCK means another holder and EINTR an interrupted call, and both wait and retry;
      // any other error fails at once.
      if (error != EWOULDBLOCK && error != EINTR) return Failed("flock", error);
      if (IoClock::now() >= deadline) return Failed("flock", ETIMEDOUT);
      std::this_thread::sleep_for(pause);
      // Pauses run 1, 2, 4, 8 and 16 ms, then 20 ms each, so a lock freed in the meantime is seen
      // within about 20 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    locked_ = true;
    return true;
  }

 private:
  bool Failed(const char* call, int error) {
    FileError(call, error, directory_);
    return false;
  }

  std::string directory_;
  UniqueFd fd_;
  bool locked_ = false;
};

// ---------------------------------------------------------------------------------

struct RuleArray {
  std::uint8_t* records;
};

// Called by hWalk for each rule: the rule is encoded and placed by its ordinal, so ordinal 1 lands
// at offset 0 and ordinal 3 at 2 x kRuleRecordSize.
int CopyRule(HTABLE*, void* record, int*, int ordinal, void* user) {
  auto* array = static_cast<RuleArray*>(user);
  std::uint8_t encoded[kRuleRecordSize];
  QVT_EncodeRuleRecord(*static_cast<POLICYRULE*>(record), encoded);
  std::memcpy(array->records + (ordinal - 1) * kRuleRecordSize, encoded, kRuleRecordSize);
  return 0;
}

// Loads the rules of the policy file at path into the kernel component (or leaves its
// rules alone when the file holds none).
Response LoadRules(const RpcHeader& request, const std::string& path, Response response) {
  const HTABLE templ = QVT_PolicyTableTemplate();
  HTABLE* table = hCreateTable(&templ);
  if (table == nullptr) return Fail(std::move(response), RPC_FAILED);
  QVT_ReadPolicyFile(path.c_str(), table, 0);
  int rules = 0;
  hStats(table, &rules, nullptr, nullptr);
  // A file with no rules returns response as given, with the RC ResponseHeader set, and sends
  // nothing to the kernel component.
  if (rules == 0) {
    QVT_TRACE(1, "No rule table records are in the policy rule table");
    hDestroyTable(table);
    return response;
  }
  QVT_TRACE(2, "Setting %d new rules", rules);
  std::optional<Payload> records = Allocate(std::size_t(rules) * kRuleRecordSize);
  if (!records) {
    hDestroyTable(table);
    return Fail(std::move(response), RPC_FAILED);
  }
  RuleArray array{records->data()};
  hWalk(table, CopyRule, &array);
  hDestroyTable(table);
  // The kernel component gets a copy of the header whose Count and RecSize describe the encoded
  // rule array, not the policy text the request carried.
  RpcHeader copy = request;
  copy.Count = static_cast<std::uint32_t>(rules);
  copy.RecSize = kRuleRecordSize;
  // No reply buffer is given: only the kernel component's header, with its RC, goes back.
  KernelRequest(copy, records->bytes(), &response.header, {});
  return response;
}

// A fixed-size record filled by the kernel component; nothing handed out when it
// gives nothing.
Response KernelRecord(const Request& request, Response response, std::uint32_t recSize) {
  // Preset to one record of recSize, the room offered to the kernel component.
  response.header = ResponseHeader(request.header, 1, recSize);
  std::optional<Payload> record = Allocate(recSize);
  if (!record) return Fail(std::move(response), RPC_FAILED);
  const std::size_t bytes =
      KernelRequest(request.header, request.payload, &response.header, record->bytes());
  const RpcHeader& h = response.header;
  // Only a nonzero Count with RC 0 yields a record; otherwise the kernel's RC is passed on through
  // Fail, so Count 0 with RC 0 becomes an empty success.
  if (h.Count != 0 && h.RC == 0) {
    record->Shrink(bytes);
    response.payload = std::move(*record);
    return response;
  }
  const std::uint32_t count = h.Count;
  const std::uint32_t total = h.Count * h.RecSize;
  const int rc = h.RC;
  switch (request.header.Type) {
    case 'D':
      QVT_REPORT(QVT_LOG_ERROR, "Discovery error %d %d %d", count, total, rc);
      break;
    case 'A':
      QVT_TRACE(0, "Runtime alter bad rc, %d %d %d", count, total, rc);
      break;
    default:
      QVT_TRACE(0, "Runtime detail error or no records found %d %d %d", count, total, rc);
  }
  return Fail(std::move(response), h.RC);
}

// A local clear-cache request for address, on behalf of the message's sender.
void ClearCache(std::uint32_t sender, std::uint32_t address, std::uint8_t global,
                std::uint8_t hostCache) {
  // A failure is only reported; the caller goes on with the remaining addresses.
  if (SendClearCache(0, sender, address, global, hostCache) != 0) {
    char host[16];
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0033 The '%s' request failed to host '%s'.", "CLEARCACHE",
                QVT_FormatStr(host, "%i", sender));
  }
}

}  // namespace

// Stored as a millisecond count; each later PolicyLock::Acquire reads it.
void SetPolicyLockWait(std::chrono::milliseconds wait) { g_policyLockWait = wait.count(); }

Response SetConfig(const Request& request, Response response) {
  const std::string path = ProductFile("config/policy.cfg");
  QVT_TRACE(3, "Local policy file %s", path);
  response.header = ResponseHeader(request.header, 0, 0);
  QVT_TRACE(3, "Updating config file %s", path);
  // Taken before the file is opened and held to the end of the function, so it still covers
  // LoadRules giving the kernel component the new rules.
  PolicyLock lock(ProductFile("config"));
  if (!lock.Acquire()) return Fail(std::move(response), RPC_FAILED);
  // The new policy replaces the old whole, or not at all.
  FileReplacement file;
  // The payload is taken as it is, with no terminator needed, since the view carries its size.
  const std::string_view text(reinterpret_cast<const char*>(request.payload.data()),
                              request.payload.size());
  if (!file.Open(path.c_str(), 0644) || !file.Write(text) || !file.Commit()) {
    return Fail(std::move(response), RPC_FAILED);
  }
  return LoadRules(request.header, path, std::move(response));
}

Response GetConfig(const Request& request, Response response) {
  const std::string path = ProductFile("config/policy.cfg");
  QVT_TRACE(3, "Local policy file %s", path);
  // Offers one record of kMaxFileBytes; HandOut later cuts it to what was read.
  response.header = ResponseHeader(request.header, 1, kMaxFileBytes);
  std::optional<Payload> buffer = Allocate(kMaxFileBytes);
  if (!buffer) return Fail(std::move(response), RPC_FAILED);
  UniqueFd fd = OpenProductFile(path, O_RDONLY);
  if (!fd) {
    FileError("open", errno, path);
    return Fail(std::move(response), 2);  // the product's answer for a missing policy file
  }
  std::size_t got = 0;
  const IoResult read = ReadAll(fd.get(), buffer->data(), buffer->size(), &got);
  // Kept before close, which may change errno.
  const int readError = errno;
  // release() hands the descriptor to this close, so it is closed once with its result checked;
  // the error names the read when the read failed, else the close.
  if (close(fd.release()) != 0 || read != IoResult::kDone) {
    const bool readFailed = read != IoResult::kDone;
    FileError(readFailed ? "read" : "close", readFailed ? readError : errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  // An empty file is an empty success: RC RPC_OK and no payload.
  if (got == 0) {
    QVT_TRACE(0, "No config entries found for request - %d", 0);
    return Fail(std::move(response), RPC_OK);
  }
  return HandOut(std::move(response), std::move(*buffer), got);
}

Response GetLog(const Request& request, Response response) {
  const std::uint32_t limit =
      std::min(RecordFrom<GetLogRequest>(request.payload).Limit, kMaxFileBytes);
  const std::string path = SelectedLog(request.header, false);
  if (path.empty()) return Fail(std::move(response), RPC_FAILED);
  response.header = ResponseHeader(request.header, 0, 0);
  std::optional<Payload> buffer = Allocate(limit);
  if (!buffer) return Fail(std::move(response), RPC_FAILED);
  UniqueFd fd = OpenProductFile(path, O_RDONLY);
  if (!fd) {
    FileError("open", errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  // The end of the log is what matters.
  const off_t length = lseek(fd.get(), 0, SEEK_END);
  // For example, a 50000-byte log with a limit of 16384 is read from offset 33616; a log no longer
  // than the limit is read from the start.
  const off_t start = length > static_cast<off_t>(limit) ? length - limit : 0;
  // start is computed before length is checked, but it is used only when length is not negative.
  if (length < 0 || lseek(fd.get(), start, SEEK_SET) < 0) {
    FileError("lseek", errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  std::size_t got = 0;
  if (ReadAll(fd.get(), buffer->data(), buffer->size(), &got) != IoResult::kDone) {
    FileError("read", errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  if (close(fd.release()) != 0) {
    FileError("close", errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  if (got == 0) return Fail(std::move(response), RPC_OK);
  return HandOut(std::move(response), std::move(*buffer), got);
}

Response DeleteLog(const Request& request, Response response) {
  const std::string path = SelectedLog(request.header, true);
  if (path.empty()) return Fail(std::move(response), RPC_FAILED);
  response.header = ResponseHeader(request.header, 0, 0);
  // Emptied, not removed.
  UniqueFd fd = OpenProductFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (!fd) {
    FileError("open", errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  if (close(fd.release()) != 0) {
    FileError("close", errno, path);
    return Fail(std::move(response), RPC_FAILED);
  }
  return response;
}

Response Runtime(const Request& request, Response response) {
  std::uint32_t most = RecordFrom<RuntimeRequest>(request.payload).MostRecords;
  if (most > kMaxRuntimeRecords) {
    QVT_TRACE(0, "Could not allocate max runtime records %d (adjusting)", most);
    most = kMaxRuntimeRecords;
  }
  // Offers room for most records; the kernel component writes back the Count and RecSize it used.
  response.header = ResponseHeader(request.header, most, sizeof(RuntimeRecord));
  std::optional<Payload> buffer = Allocate(std::size_t{most} * sizeof(RuntimeRecord));
  if (!buffer) return Fail(std::move(response), RPC_FAILED);
  const std::size_t bytes =
      KernelRequest(request.header, request.payload, &response.header, buffer->bytes());
  const RpcHeader& h = response.header;
  if (h.Count == 0 || h.RC != 0) {
    QVT_TRACE(0, "No runtime entries found for GET_RUNTIME request %d %d %d", h.Count,
              h.Count * h.RecSize, h.RC);
    return Fail(std::move(response), h.RC);
  }
  // The kernel's counts are checked against the room offered: with most 100, a reply claiming 120
  // records or another record size is answered RPC_KERNEL_REJECTED.
  if (h.Count > most || h.RecSize != sizeof(RuntimeRecord)) {
    return Fail(std::move(response), RPC_KERNEL_REJECTED);
  }
  if (!buffer->Shrink(bytes)) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).", bytes,
               errno);
    return Fail(std::move(response), RPC_FAILED);
  }
  response.payload = std::move(*buffer);
  return response;
}

Response DetailRuntime(const Request& request, Response response) {
  return KernelRecord(request, std::move(response), sizeof(DetailRecord));
}

Response AlterRuntime(const Request& request, Response response) {
  return KernelRecord(request, std::move(response), kAlterRecordSize);
}

Response Discovery(const Request& request, Response response) {
  return KernelRecord(request, std::move(response), sizeof(DiscoveryRecord));
}

Response KernelServed(const Request& request, Response response) {
  // The kernel component's header, RC included, is the whole answer; there is no payload.
  KernelRequest(request.header, request.payload, &response.header, {});
  return response;
}

Response HostInfo(const Request& request, Response response) {
  response.header = ResponseHeader(request.header, 1, sizeof(HostInfoRecord));
  std::optional<Payload> payload = Allocate(sizeof(HostInfoRecord));
  if (!payload) return Fail(std::move(response), RPC_FAILED);
  // Zero-initialized, so without a common vector every host field stays zero.
  HostInfoRecord record{};
  if (const COMMONVECTOR* cv = pCommonVector) {
    record.VersInfo = CvLoad(cv->VersInfo);
    record.OSInfo = CvLoad(cv->OSInfo);
    std::memcpy(record.HostFlags, &cv->Flags, sizeof record.HostFlags);
    // One byte less than the field, so its last byte keeps the zero from the initializer and the
    // string ends there.
    std::memcpy(record.OSString, cv->OSString, sizeof record.OSString - 1);
    record.AdminSet = cv->AdminUserID[0] != '\0' ? 1 : 0;
    record.Features = CvLoad(cv->Features);
  }
  QVT_HOSTINFO info{};
  const int result = QVT_SysCall(kernel::kHostInfo, &info);
  if (result != QVT_SYS_OK) {
    QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making HOSTINFO system call", result);
    // QVT_SYS_NOANSWER maps to RPC_FAILED and any other failure to RPC_KERNEL_REJECTED.
    return Fail(std::move(response), result == QVT_SYS_NOANSWER ? RPC_FAILED : RPC_KERNEL_REJECTED);
  }
  record.KernelVersion = info.Version;
  record.KernelOSInfo = info.OSInfo;
  record.KernelFlags = info.Flags;
  std::memcpy(payload->data(), &record, sizeof record);
  response.payload = std::move(*payload);
  return response;
}

Response ReportInfo(const Request& request, Response response) {
  response.header = ResponseHeader(request.header, 1, sizeof(ReportRecord));
  std::optional<Payload> payload = Allocate(sizeof(ReportRecord));
  if (!payload) return Fail(std::move(response), RPC_FAILED);
  std::uint32_t statistics[kernel::kReportWords] = {};
  // Ties the word count to the byte count copied into the record below.
  static_assert(sizeof statistics == kStatisticsSize);
  const int result = QVT_SysCall(kernel::kReport, statistics);
  if (result != QVT_SYS_OK) {
    QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making REPORT system call", result);
    return Fail(std::move(response), result == QVT_SYS_NOANSWER ? RPC_FAILED : RPC_KERNEL_REJECTED);
  }
  ReportRecord record{};
  std::memcpy(&record, statistics, kStatisticsSize);
  // Set after the copy, so the statistics cannot overwrite it; the clock is truncated to 32 bits.
  record.CurrentTime = static_cast<std::uint32_t>(time(nullptr));
  std::memcpy(payload->data(), &record, sizeof record);
  response.payload = std::move(*payload);
  return response;
}

namespace {

// Message boxes that one host on the network may open, per minute; its further
// messages go to the log only.
ReportLimiter& ShownMessages() {
  // Constructed once on first use; the language makes this initialization happen only once even
  // with concurrent callers.
  static ReportLimiter limiter(ReportLimiter::Options{3, std::chrono::seconds(60), 32});
  return limiter;
}

// A peer's message as a line of the log, shown to the user as well when show is set.
void Relay(int type, bool show, const char* text) {
  if (show) {
    QVT_MESSAGE(type, "%s", text);
  } else {
    QVT_REPORT(type, "%s", text);
  }
}

}  // namespace

Response UserMessage(const Request& request, Response response) {
  response.header = ResponseHeader(request.header, 0, 0);
  response.header.Flags = 0;
  // A caller whose trusted() is true counts as peer 0: it is neither filtered by PeerReportWanted
  // nor limited by ShownMessages.
  const std::uint32_t peer = request.caller.trusted() ? 0 : request.caller.address();
  if (peer != 0 && !PeerReportWanted(PeerReport::kUserMessage, peer)) return response;
  const UserMessageRecord message = RecordFrom<UserMessageRecord>(request.payload);
  // One byte longer than Text and zero-filled, and the copy takes at most the payload's size, so
  // the string always ends in a zero and a short payload leaves the rest zero.
  char text[sizeof message.Text + 1] = {};
  std::memcpy(text, message.Text, std::min(request.payload.size(), sizeof message.Text));
  // The text is a peer's: it must not start lines of its own in the log.
  MakePrintable(text, sizeof text);
  const std::uint32_t type = message.MessageType;
  QVT_TRACE(0, "Remote msg rcvd from %i <%s>", request.header.SrcAddr, text);
  // Going by ShownMessages' limit, a fourth message from the same host within the minute is logged
  // but not shown.
  const bool show = peer == 0 || ShownMessages().Admit(0, peer);
  // Types 0, 3, 4 and 5 reach the log at error, warning or info level; types 1, 2 and 6 and any
  // unknown type are only traced.
  switch (type) {
    case 0:
    case 3:
      Relay(QVT_LOG_ERROR, show, text);
      break;
    case 4:
      Relay(QVT_LOG_WARNING, show, text);
      break;
    case 5:
      Relay(QVT_LOG_INFO, show, text);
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
  return response;
}

Response ControlRequest(const Request& request, Response response) {
  // Three strings of 64 bytes: command, argument 1, argument 2; one that is not
  // there whole is empty. They come from a peer and are traced and shown.
  constexpr std::size_t kWord = sizeof(ControlRecord::Command);
  char words[3][kWord + 1] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    // Each word is taken only if the payload holds it whole: with 64-byte words, a 150-byte
    // payload fills the command and argument 1 and leaves argument 2 empty.
    if (request.payload.size() >= (i + 1) * kWord) {
      std::memcpy(words[i], request.payload.data() + i * kWord, kWord);
      MakePrintable(words[i], sizeof words[i]);
    }
  }
  // Without a bound runner the strings are prepared and dropped; the response goes back as
  // received.
  if (ControlRunner run = BoundControlRunner()) run(words[0], words[1], words[2]);
  return response;
}

void ClearCacheMessageReceived(std::span<const std::uint8_t> message) {
  const RpcHeader header = FromImage(message.data());
  const ClearCacheMessage m = RecordFrom<ClearCacheMessage>(message.subspan(kRpcHeaderSize));
  // A zero ends the list, but a zero in the first slot instead asks for one clear with address 0,
  // the global case: hosts A, B, 0 give two clears, and 0 first gives one.
  for (std::size_t i = 0; i < std::size(m.Hosts); ++i) {
    if (m.Hosts[i] == 0) {
      if (i > 0) break;
      QVT_TRACE(1, "Rcvd UDP clearcache with global 'ClearHosts' from %i", header.SrcAddr);
      ClearCache(header.SrcAddr, 0, m.Global, m.HostCache);
      break;
    }
    ClearCache(header.SrcAddr, m.Hosts[i], m.Global, m.HostCache);
  }
}

void BootMessageReceived(std::span<std::uint8_t> message) {
  const RpcHeader header = FromImage(message.data());
  BootMessage m = RecordFrom<BootMessage>(message.subspan(kRpcHeaderSize));
  // A sender that left its first address zero gets its own SrcAddr put there, in the local copy
  // and, when the message is long enough, in the message bytes too, so later readers of message
  // see it.
  if (m.Addresses[0] == 0) {
    m.Addresses[0] = header.SrcAddr;
    if (message.size() >= kRpcHeaderSize + offsetof(BootMessage, Addresses) + 4) {
      std::memcpy(message.data() + kRpcHeaderSize + offsetof(BootMessage, Addresses),
                  &header.SrcAddr, 4);
    }
    QVT_TRACE(1, "Filling in NIC addr for remote system %i", header.SrcAddr);
  }
  // Each nonzero address gives one clear with global 0 and hostCache 1 on behalf of the sender.
  for (std::uint32_t address : m.Addresses) {
    if (address != 0) ClearCache(header.SrcAddr, address, 0, 1);
  }
}

}  // namespace qvt::rpc
