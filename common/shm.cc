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

namespace {

// Whether the block's name still leads to the file open on its descriptor.
bool StillNamed(const SharedBlock& block) {
  struct stat named, held;
  return lstat(block.path.c_str(), &named) == 0 && fstat(block.fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Closes the descriptor of a file whose name was removed, for a new try.
void Forget(SharedBlock* block) {
  close(block->fd);
  block->fd = -1;
  block->created = false;
  block->held = false;
}

// Opens (or creates) the file the name leads to; false (reported) when the file is
// another user's or open to others.
bool OpenNamed(SharedBlock* block) {
  block->fd =
      open(block->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (block->fd < 0) return Fail(block, "open");
  struct stat st;
  if (fstat(block->fd, &st) != 0) return Fail(block, "fstat");
  // A block made by another user, or open to others, could feed this process
  // state of somebody else's choosing.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    QVT_REPORT(QVT_LOG_ERROR, "Shared block of another user or open to others (mode %s): %s",
               ModeText(st.st_mode), block->path);
    return false;
  }
  return true;
}

// Tries for a name that its last holder is removing at the same moment.
constexpr int kOpenAttempts = 100;

}  // namespace

bool OpenSharedBlock(const std::string& name, std::size_t size, SharedBlock* block) {
  block->size = size;
  block->opener = getpid();
  if (!UsableDirectory(RuntimeDirectory(), block)) return false;
  block->path = SharedPath(name);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (!OpenNamed(block)) return false;
    if (!Lock(block->fd, F_WRLCK, false)) {
      // Others hold it; whether the name is still theirs is seen under a lock.
      if (errno != EAGAIN && errno != EACCES) return Fail(block, "fcntl");
      return true;
    }
    if (StillNamed(*block)) {
      block->created = true;
      block->held = true;
      struct stat st;
      if (fstat(block->fd, &st) != 0) return Fail(block, "fstat");
      if (st.st_size != static_cast<off_t>(size) && ftruncate(block->fd, size) != 0) {
        return Fail(block, "ftruncate");
      }
      return true;
    }
    Forget(block);
  }
  errno = ESTALE;
  return Fail(block, "open");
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
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    if (block->fd < 0 && !OpenSharedBlock(name, size, block)) return Joined::kFailed;
    if (block->created) return toFill();
    // Waits while a filler holds the write lock.
    if (!Lock(block->fd, F_RDLCK, true)) return failed("fcntl");
    if (!StillNamed(*block)) {
      // Its last holder let go meanwhile and took the name along.
      Forget(block);
      continue;
    }
    block->held = true;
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
    block->held = false;
    // Others wait on the same half-filled block; whoever comes back alone fills it.
    const timespec pause{0, (1 + attempt % 20) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  errno = EDEADLK;
  return failed("fcntl");
}

bool ShareBlock(SharedBlock* block) {
  if (!block->created) {
    errno = EINVAL;
    return Fail(block, "fcntl");
  }
  if (!Lock(block->fd, F_RDLCK, true)) return Fail(block, "fcntl");
  return true;
}

bool MapBlock(SharedBlock* block) {
  void* view = mmap(nullptr, block->size, PROT_READ | PROT_WRITE, MAP_SHARED, block->fd, 0);
  if (view == MAP_FAILED) return Fail(block, "mmap");
  block->view = view;
  return true;
}

void RemoveNameIfLast(SharedBlock* block) {
  // A forked child holds its parent's locks, not a hold of its own.
  if (!block->held || block->opener != getpid()) return;
  block->held = false;
  // The write lock says nobody else holds the block, and keeps anybody from joining
  // between the check and the removal; one who opened the name before finds it gone
  // once it has its lock (StillNamed). Two holders letting go at once each see the
  // other: each lets go of its own lock and tries once more, and the later try finds
  // nobody.
  if (!Lock(block->fd, F_WRLCK, false)) {
    Lock(block->fd, F_UNLCK, false);
    if (!Lock(block->fd, F_WRLCK, false)) return;
  }
  if (StillNamed(*block)) unlink(block->path.c_str());
}

void CloseBlock(SharedBlock* block) {
  RemoveNameIfLast(block);
  if (block->view != nullptr) munmap(block->view, block->size);
  if (block->fd >= 0) close(block->fd);
  *block = SharedBlock{};
}

}  // namespace qvt
