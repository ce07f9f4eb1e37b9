#include "common/cv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/settings.h"
#include "diag/eventlog.h"
#include "diag/trace.h"

COMMONVECTOR* pCommonVector = nullptr;

QVT_TRACE_MODULE("compat");

namespace qvt {
namespace {

struct Mapping {
  int fd = -1;
  COMMONVECTOR* view = nullptr;
  bool created = false;
};

std::mutex g_mapLock;
Mapping g_mapping;

void ReportFailure(const char* call, int error) {
  QVT_REPORT(QVT_LOG_ERROR, "Bad RC %d on %s size %d", error, call,
             static_cast<int>(kCommonVectorSize));
}

// Open file description locks: the lock belongs to the descriptor, lives as long as
// it stays open (so a crashed process holds nothing), and changes type atomically.
bool Lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Opens the block, and with the lock learns whether this process is its only user.
// Whoever gets the write lock nobody else holds the block: it is (re)made new, and
// others wait on their read lock until it is filled.
bool Open(Mapping* m) {
  const std::string name = CommonVectorName();
  m->fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m->fd < 0) {
    ReportFailure("shm_open", errno);
    return false;
  }
  struct stat st;
  if (fstat(m->fd, &st) != 0) {
    ReportFailure("fstat", errno);
    return false;
  }
  // A block made by another user, or open to others, could feed this process
  // settings (and a product directory) of somebody else's choosing.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    const char mode[] = {static_cast<char>('0' + ((st.st_mode >> 6) & 7)),
                         static_cast<char>('0' + ((st.st_mode >> 3) & 7)),
                         static_cast<char>('0' + (st.st_mode & 7)), '\0'};
    QVT_REPORT(QVT_LOG_ERROR,
               "The shared block %s belongs to another user or is open to others (mode %s)",
               name, mode);
    return false;
  }
  if (Lock(m->fd, F_WRLCK, false)) {
    m->created = true;
    if (st.st_size != static_cast<off_t>(kCommonVectorSize) &&
        ftruncate(m->fd, kCommonVectorSize) != 0) {
      ReportFailure("ftruncate", errno);
      return false;
    }
  } else if (errno == EAGAIN || errno == EACCES) {
    if (!Lock(m->fd, F_RDLCK, true)) {
      ReportFailure("fcntl", errno);
      return false;
    }
    // The creator sized it before letting anyone in.
    if (fstat(m->fd, &st) != 0 || st.st_size < static_cast<off_t>(kCommonVectorSize)) {
      ReportFailure("fstat", errno != 0 ? errno : EINVAL);
      return false;
    }
  } else {
    ReportFailure("fcntl", errno);
    return false;
  }
  void* view = mmap(nullptr, kCommonVectorSize, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
  if (view == MAP_FAILED) {
    ReportFailure("mmap", errno);
    return false;
  }
  m->view = static_cast<COMMONVECTOR*>(view);
  return true;
}

}  // namespace

std::string CommonVectorName() {
  const char* name = std::getenv("QVT_CV_NAME");
  std::string result = "/";
  result += name != nullptr && name[0] != '\0' ? name : "QVT Common Vector";
  for (std::size_t i = 1; i < result.size(); ++i) {
    if (result[i] == '/') result[i] = '_';
  }
  return result;
}

bool CommonVectorCreated() {
  std::lock_guard lock(g_mapLock);
  return g_mapping.created;
}

void UnmapCommonVector() {
  std::lock_guard lock(g_mapLock);
  if (g_mapping.view != nullptr) munmap(g_mapping.view, kCommonVectorSize);
  if (g_mapping.fd >= 0) close(g_mapping.fd);
  if (pCommonVector == g_mapping.view) pCommonVector = nullptr;
  g_mapping = Mapping{};
  DeregisterEventSource();
}

}  // namespace qvt

COMMONVECTOR* QVT_MapCommonVector() {
  using namespace qvt;
  std::lock_guard lock(g_mapLock);
  if (g_mapping.view == nullptr) {
    Mapping m;
    if (!Open(&m)) {
      if (m.fd >= 0) close(m.fd);
      return nullptr;
    }
    g_mapping = m;
    // Set before initialising, so that its traces already read the new block.
    pCommonVector = m.view;
    if (m.created) {
      QVT_InitCommonVector(m.view);
      Lock(m.fd, F_RDLCK, true);
    }
  }
  pCommonVector = g_mapping.view;
  if (CvHasNtFacilities(*g_mapping.view) && !RegisterEventSource()) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0005 An error occurred with the '%s' system function (%d).",
               "RegisterEventSource", errno);
  }
  return g_mapping.view;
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
