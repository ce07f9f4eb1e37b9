#include "common/cv.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/settings.h"
#include "common/shm.h"
#include "diag/eventlog.h"
#include "diag/source.h"
#include "diag/trace.h"

COMMONVECTOR* pCommonVector = nullptr;

QVT_TRACE_MODULE("compat");

namespace qvt {
namespace {

std::mutex g_mapLock;
SharedBlock g_block;         // guarded by g_mapLock
bool g_eventSource = false;  // registration tried; guarded by g_mapLock

const void* CurrentBlock() { return pCommonVector; }

// The trace and the formatter read their settings from the process's block.
const bool g_described = [] {
  DiagSource source;
  source.block = CurrentBlock;
  source.traceLevel = offsetof(COMMONVECTOR, TraceLevel);
  source.dumpLevel = offsetof(COMMONVECTOR, DumpLevel);
  source.tracePid = offsetof(COMMONVECTOR, TracePID);
  source.traceProgram = offsetof(COMMONVECTOR, TraceProgram);
  source.lastProcess = offsetof(COMMONVECTOR, LastProcess);
  source.productDirectory = offsetof(COMMONVECTOR, MarlinPath);
  source.productDirectorySize = sizeof(COMMONVECTOR::MarlinPath);
  source.features = offsetof(COMMONVECTOR, Features);
  source.osInfo = offsetof(COMMONVECTOR, OSInfo);
  SetDiagSource(source);
  return true;
}();

// A filling writes the trailing eye-catcher last.
bool Filled(const void* view) {
  return std::memcmp(static_cast<const COMMONVECTOR*>(view)->Trailer, kCommonVectorEye, 4) == 0;
}

void ReportFailure(const SharedBlock& block) {
  if (block.failedCall != nullptr) {
    QVT_REPORT(QVT_LOG_ERROR, "Bad RC %d on %s size %d", block.error, block.failedCall,
               static_cast<int>(kCommonVectorSize));
  }
}

// At the end of the process the name goes when this process was the block's last
// holder. Threads may still run and read the block, so it stays mapped.
void LetGoAtExit() {
  std::unique_lock lock(g_mapLock, std::try_to_lock);
  if (lock.owns_lock()) RemoveNameIfLast(&g_block);
}

// Whoever is alone with the block fills it while the others wait (common/shm.h).
COMMONVECTOR* Join(MapRole role) {
  SharedBlock block;
  switch (JoinBlock(CommonVectorName(), kCommonVectorSize, Filled, &block)) {
    case Joined::kFailed:
      ReportFailure(block);
      CloseBlock(&block);
      return nullptr;
    case Joined::kShared:
      break;
    case Joined::kFill: {
      auto* cv = static_cast<COMMONVECTOR*>(block.view);
      // Set before filling, so that its traces already read the new block.
      pCommonVector = cv;
      FillCommonVector(cv, FillOptions{.live = true, .startProduct = role == MapRole::kStart});
      // The others may come in now; a failure here would keep them waiting for ever.
      if (!ShareBlock(&block)) {
        pCommonVector = nullptr;
        ReportFailure(block);
        CloseBlock(&block);
        return nullptr;
      }
      break;
    }
  }
  static const bool letGoAtExit = std::atexit(LetGoAtExit) == 0;
  (void)letGoAtExit;
  g_block = block;
  return static_cast<COMMONVECTOR*>(block.view);
}

}  // namespace

std::string CommonVectorName() {
  const char* name = std::getenv("QVT_CV_NAME");
  return name != nullptr && name[0] != '\0' ? name : "QVT Common Vector";
}

bool CommonVectorCreated() {
  std::lock_guard lock(g_mapLock);
  return g_block.created;
}

std::mutex& CommonVectorLock() {
  static std::mutex lock;
  return lock;
}

void SnapshotCommonVector(const COMMONVECTOR& block, COMMONVECTOR* copy) {
  // Whole words, as the writers write them.
  using Word [[gnu::may_alias]] = std::uint32_t;
  const auto* from = reinterpret_cast<const Word*>(&block);
  auto* to = reinterpret_cast<Word*>(copy);
  std::lock_guard lock(CommonVectorLock());
  for (std::size_t i = 0; i < kCommonVectorSize / sizeof(Word); ++i) to[i] = CvLoad(from[i]);
}

void UnmapCommonVector() {
  std::lock_guard lock(g_mapLock);
  if (pCommonVector == g_block.view) pCommonVector = nullptr;
  CloseBlock(&g_block);
  DeregisterEventSource();
  g_eventSource = false;
}

COMMONVECTOR* MapCommonVector(MapRole role) {
  std::lock_guard lock(g_mapLock);
  COMMONVECTOR* cv = static_cast<COMMONVECTOR*>(g_block.view);
  if (cv == nullptr && (cv = Join(role)) == nullptr) return nullptr;
  pCommonVector = cv;
  // Once per process: a second registration would close the socket under a send.
  if (!g_eventSource && CvHasNtFacilities(*cv)) {
    g_eventSource = true;
    if (!RegisterEventSource()) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0005 An error occurred with the '%s' system function (%d).",
                 "RegisterEventSource", errno);
    }
  }
  return cv;
}

}  // namespace qvt

COMMONVECTOR* QVT_MapCommonVector() { return qvt::MapCommonVector(qvt::MapRole::kTool); }

int QVT_FormatCount(std::uint32_t count, std::uint32_t gig, char* text, std::size_t capacity) {
  constexpr std::uint32_t kG = 1024000000;
  constexpr std::uint32_t kM = 1024000;
  constexpr std::uint32_t kK = 1024;
  std::uint64_t wholeGig = gig;
  while (count >= kG) {
    count -= kG;
    ++wholeGig;
  }
  if (wholeGig >= 10) {
    QVT_FormatStr(text, capacity, "%uG", wholeGig + (count >= 512000000 ? 1 : 0));
  } else if (wholeGig == 0 && count < 10240000) {
    if (count < 10240) {
      QVT_FormatStr(text, capacity, "%u", count);
    } else {
      QVT_FormatStr(text, capacity, "%uK", count / kK + (count % kK >= 512 ? 1 : 0));
    }
  } else {
    QVT_FormatStr(text, capacity, "%uM",
                  wholeGig * 1000 + count / kM + (count % kM >= 512000 ? 1 : 0));
  }
  return capacity == 0 ? 0 : static_cast<int>(std::strlen(text));
}
