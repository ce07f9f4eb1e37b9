// Arbitrary bytes as the kernel component's trace and message records, in 188-byte
// pieces (the last one padded with zeros), as QVT_WriteKernelTrace and
// QVT_FlushKernelMessages take them from a component in this process. The first byte
// sets TraceRecords (1 to 16). Each call takes no more records than that, and no
// record twice; every trace record of type 1 or 2 it takes goes to logs/qvtk.log with
// its text (a type 1 record with a '[' also with a time field of at most 12
// characters), and nothing else does. Messages go to an event log that is not there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/bytes.h"
#include "common/cv.h"
#include "diag/eventlog.h"
#include "diag/trace.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"

namespace k = qvt::kernel;

namespace {

// A product directory with logs/, memory-backed where there is one.
class Workspace {
 public:
  Workspace() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/qvt-klog-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        dir_ = pattern + "/";
        break;
      }
    }
    if (dir_.empty()) std::abort();
    std::filesystem::create_directory(dir_ + "logs");
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }
  std::string kernelLog() const { return dir_ + "logs/qvtk.log"; }

 private:
  std::string dir_;
};

// The records the component hands out, one per call of either code, in order.
struct Records {
  std::span<const std::uint8_t> bytes;
  std::size_t next = 0;              // the next record's index
  std::size_t count = 0;             // records in bytes
  std::vector<std::size_t> written;  // text bytes each trace record taken should add
  std::size_t extra = 0;             // time fields: at most this many bytes more

  std::vector<std::uint8_t> Record(std::size_t index) const {
    std::vector<std::uint8_t> record(k::kRecordSize, 0);
    const std::size_t at = index * k::kRecordSize;
    std::copy_n(bytes.begin() + at, std::min(k::kRecordSize, bytes.size() - at), record.begin());
    return record;
  }
};

int Serve(void* context, std::uint32_t code, std::span<const std::uint8_t> in,
          std::vector<std::uint8_t>* out) {
  auto* records = static_cast<Records*>(context);
  if ((code != k::kNextTrace && code != k::kNextMessage) || !in.empty()) std::abort();
  out->clear();
  if (records->next == records->count) return QVT_SYS_NOANSWER;
  *out = records->Record(records->next++);
  if (code == k::kNextTrace) {
    const std::uint32_t type = qvt::LoadLittle32(out->data());
    // The text as the caller sees it: its last byte is always the end.
    const char* text = reinterpret_cast<const char*>(out->data() + 12);
    const std::size_t length = strnlen(text, k::kRecordTextSize - 1);
    if (type == QVT_LOG_TRACE || type == QVT_LOG_DUMP) records->written.push_back(length);
    if (type == QVT_LOG_TRACE && std::memchr(text, '[', length) != nullptr) records->extra += 12;
  }
  return QVT_SYS_OK;
}

std::size_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  static const bool prepared = [] {
    setenv("QVT_REGISTRY", "/nonexistent/qvt-fuzz/registry.ini", 1);
    qvt::SetSystemLogPath("/nonexistent/qvt-fuzz/log");
    return true;
  }();
  (void)prepared;
  static COMMONVECTOR cv;
  std::strcpy(cv.MarlinPath, workspace.dir().c_str());
  cv.OSInfo = kOsFamilyLinux << 10;
  cv.TraceLevel = 0;
  pCommonVector = &cv;
  if (size == 0) return 0;
  const int bound = 1 + (data[0] & 15);
  cv.TraceRecords = bound;

  Records records;
  records.bytes = std::span<const std::uint8_t>(data + 1, size - 1);
  records.count = (records.bytes.size() + k::kRecordSize - 1) / k::kRecordSize;
  qvt::SetKernelDirectCall(Serve, &records);
  unlink(workspace.kernelLog().c_str());

  QVT_WriteKernelTrace();
  const std::size_t taken = records.next;
  if (taken != std::min<std::size_t>(records.count, bound)) std::abort();
  std::size_t least = 0;
  for (std::size_t length : records.written) least += length;
  const std::size_t grown = FileSize(workspace.kernelLog());
  if (grown < least || grown > least + records.extra) std::abort();

  const int result = QVT_FlushKernelMessages();
  const std::size_t flushed = records.next - taken;
  if (flushed != std::min<std::size_t>(records.count - taken, bound)) std::abort();
  if (result !=
      (records.count - taken >= static_cast<std::size_t>(bound) ? QVT_SYS_OK : QVT_SYS_NOANSWER)) {
    std::abort();
  }
  qvt::SetKernelDirectCall(nullptr, nullptr);
  pCommonVector = nullptr;
  return 0;
}
