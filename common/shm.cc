#include "common/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "diag/trace.h"

QVT_TRACE_MODULE("compat");

namespace qvt {
namespace {

bool Lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool Fail(SharedBlock* block, const char* call) {
  block->failedCall = call;
  block->error = errno;
  return false;
}

}  // namespace

std::string SharedName(const std::string& name) {
  std::string result = "/" + name;
  for (std::size_t i = 1; i < result.size(); ++i) {
    if (result[i] == '/') result[i] = '_';
  }
  return result;
}

bool OpenSharedBlock(const std::string& name, std::size_t size, SharedBlock* block) {
  block->size = size;
  const std::string shared = SharedName(name);
  block->fd = shm_open(shared.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (block->fd < 0) return Fail(block, "shm_open");
  struct stat st;
  if (fstat(block->fd, &st) != 0) return Fail(block, "fstat");
  // A block made by another user, or open to others, could feed this process
  // state of somebody else's choosing.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    const char mode[] = {static_cast<char>('0' + ((st.st_mode >> 6) & 7)),
                         static_cast<char>('0' + ((st.st_mode >> 3) & 7)),
                         static_cast<char>('0' + (st.st_mode & 7)), '\0'};
    QVT_REPORT(QVT_LOG_ERROR,
               "The shared block %s belongs to another user or is open to others (mode %s)", shared,
               mode);
    return false;
  }
  if (Lock(block->fd, F_WRLCK, false)) {
    block->created = true;
    if (st.st_size != static_cast<off_t>(size) && ftruncate(block->fd, size) != 0) {
      return Fail(block, "ftruncate");
    }
    return true;
  }
  if (errno != EAGAIN && errno != EACCES) return Fail(block, "fcntl");
  return true;
}

namespace {

// fstat says the block is at least size bytes (its filler sized it).
bool SizedBlock(SharedBlock* block) {
  struct stat st;
  if (fstat(block->fd, &st) != 0) return Fail(block, "fstat");
  if (st.st_size < static_cast<off_t>(block->size)) {
    errno = EINVAL;
    return Fail(block, "fstat");
  }
  return true;
}

constexpr int kJoinAttempts = 200;

}  // namespace

Joined JoinBlock(const std::string& name, std::size_t size, bool (*complete)(const void*),
                 SharedBlock* block) {
  auto failed = [block](const char* call) {
    Fail(block, call);
    return Joined::kFailed;
  };
  auto toFill = [block] { return MapBlock(block) ? Joined::kFill : Joined::kFailed; };
  if (!OpenSharedBlock(name, size, block)) return Joined::kFailed;
  if (block->created) return toFill();
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    // Waits while a filler holds the write lock.
    if (!Lock(block->fd, F_RDLCK, true)) return failed("fcntl");
    // Alone with it: every holder has let go since this process opened it, so it is
    // made anew, from the settings as they are now.
    if (Lock(block->fd, F_WRLCK, false)) {
      block->created = true;
      if (ftruncate(block->fd, static_cast<off_t>(size)) != 0) return failed("ftruncate");
      return toFill();
    }
    if (errno != EAGAIN && errno != EACCES) return failed("fcntl");
    if (!SizedBlock(block) || !MapBlock(block)) return Joined::kFailed;
    if (complete(block->view)) return Joined::kShared;
    munmap(block->view, block->size);
    block->view = nullptr;
    Lock(block->fd, F_UNLCK, false);
    // Others wait on the same half-filled block; whoever comes back alone fills it.
    const timespec pause{0, (1 + attempt % 20) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  errno = EDEADLK;
  return failed("fcntl");
}

bool ShareBlock(SharedBlock* block) {
  if (!Lock(block->fd, F_RDLCK, true)) return Fail(block, "fcntl");
  if (block->created) return true;
  // The creator sized it before it let anybody in.
  return SizedBlock(block);
}

bool MapBlock(SharedBlock* block) {
  void* view = mmap(nullptr, block->size, PROT_READ | PROT_WRITE, MAP_SHARED, block->fd, 0);
  if (view == MAP_FAILED) return Fail(block, "mmap");
  block->view = view;
  return true;
}

void CloseBlock(SharedBlock* block) {
  if (block->view != nullptr) munmap(block->view, block->size);
  if (block->fd >= 0) close(block->fd);
  *block = SharedBlock{};
}

}  // namespace qvt
