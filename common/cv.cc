#include "common/cv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/settings.h"
#include "common/shm.h"
#include "diag/eventlog.h"
#include "diag/trace.h"

COMMONVECTOR* pCommonVector = nullptr;

QVT_TRACE_MODULE("compat");

namespace qvt {
namespace {

std::mutex g_mapLock;
SharedBlock g_block;

// Whoever gets the block new fills it while the others wait (common/shm.h).
bool Open(SharedBlock* block) {
  if (OpenSharedBlock(CommonVectorName(), kCommonVectorSize, block) &&
      (block->created || ShareBlock(block)) && MapBlock(block)) {
    return true;
  }
  if (block->failedCall != nullptr) {
    QVT_REPORT(QVT_LOG_ERROR, "Bad RC %d on %s size %d", block->error, block->failedCall,
               static_cast<int>(kCommonVectorSize));
  }
  CloseBlock(block);
  return false;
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

void SetCommonVector(COMMONVECTOR* block) { pCommonVector = block; }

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
}

}  // namespace qvt

COMMONVECTOR* QVT_MapCommonVector() {
  using namespace qvt;
  std::lock_guard lock(g_mapLock);
  if (g_block.view == nullptr) {
    SharedBlock block;
    if (!Open(&block)) return nullptr;
    g_block = block;
    auto* cv = static_cast<COMMONVECTOR*>(block.view);
    // Set before initialising, so that its traces already read the new block.
    pCommonVector = cv;
    if (block.created) {
      QVT_InitCommonVector(cv);
      ShareBlock(&g_block);
    }
  }
  auto* cv = static_cast<COMMONVECTOR*>(g_block.view);
  pCommonVector = cv;
  if (CvHasNtFacilities(*cv) && !RegisterEventSource()) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0005 An error occurred with the '%s' system function (%d).",
               "RegisterEventSource", errno);
  }
  return cv;
}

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
