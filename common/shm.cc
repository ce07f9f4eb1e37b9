#include "common/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::string RuntimeDirectory() {
  const char* set = std::getenv("QVT_RUNTIME_DIR");
  if (set != nullptr && set[0] == '/') return set;
  if (geteuid() == 0) return "/run/qvt";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/qvt";
  const std::string state = UserStateDirectory();
  return state.empty() ? std::string() : state + "/run";
}

std::string SharedPath(const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    if (c == '/') c = '_';
  }
  return RuntimeDirectory() + "/" + file;
}

namespace {

std::string ModeText(mode_t mode) {
  return {static_cast<char>('0' + ((mode >> 6) & 7)), static_cast<char>('0' + ((mode >> 3) & 7)),
          static_cast<char>('0' + (mode & 7))};
}

// The runtime directory, made owner-only where it is missing; false (reported) when it
// cannot be had or others may write it.
bool UsableDirectory(const std::string& dir, SharedBlock* block) {
  if (dir.empty()) {
    errno = ENOENT;
    return Fail(block, "mkdir");
  }
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(block, "mkdir");
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Fail(block, "lstat");
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    // The mode first: a long path may be cut at the end of the line.
    QVT_REPORT(QVT_LOG_ERROR,
               "Shared block directory of another user or open to others (mode %s): %s",
               ModeText(st.st_mode), dir);
    return false;
  }
  return true;
}

}  // namespace

bool OpenSharedBlock(const std::string& name, std::size_t size, SharedBlock* block) {
  block->size = size;
  const std::string dir = RuntimeDirectory();
  if (!UsableDirectory(dir, block)) return false;
  const std::string shared = SharedPath(name);
  block->fd = open(shared.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (block->fd < 0) return Fail(block, "open");
  struct stat st;
  if (fstat(block->fd, &st) != 0) return Fail(block, "fstat");
  // A block made by another user, or open to others, could feed this process
  // state of somebody else's choosing.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    QVT_REPORT(QVT_LOG_ERROR, "Shared block of another user or open to others (mode %s): %s",
               ModeText(st.st_mode), shared);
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
