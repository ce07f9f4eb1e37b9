#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "common/product_file.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("cutil");

namespace qvt {
namespace {

// Temporary names are "<name>.new<pid>.<n>".
constexpr char kTemporaryInfix[] = ".new";

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process that made entry, when entry is a temporary name "<stem><pid>.<n>";
// else 0.
pid_t TemporaryOwner(std::string_view entry, std::string_view stem) {
  if (entry.substr(0, stem.size()) != stem) return 0;
  entry.remove_prefix(stem.size());
  const std::size_t dot = entry.find('.');
  if (dot == std::string_view::npos || dot > 9 || !AllDigits(entry.substr(0, dot)) ||
      !AllDigits(entry.substr(dot + 1))) {
    return 0;
  }
  pid_t pid = 0;
  for (char c : entry.substr(0, dot)) pid = pid * 10 + (c - '0');
  return pid;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

FileReplacement::~FileReplacement() {
  if (!temp_.empty()) unlinkat(directory_.get(), temp_.c_str(), 0);
}

bool FileReplacement::Fail(const char* call) {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
             errno, path_);
  return false;
}

bool FileReplacement::Open(const char* path, mode_t newMode, bool forceMode) {
  path_ = path != nullptr ? path : "";
  const std::size_t slash = path_.rfind('/');
  name_ = path_.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    errno = path_.empty() ? ENOENT : EISDIR;
    return Fail("open");
  }
  struct stat old;
  const bool exists = lstat(path_.c_str(), &old) == 0;
  if (exists) {
    // The rename would replace a link or a pipe rather than write through it, but
    // whoever put it there wants the product's file to be something it is not.
    if (const int refusal = ProductFileRefusal(old)) {
      errno = refusal;
      return Fail("open");
    }
  }
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path_.substr(0, slash);
  directory_.reset(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_) return Fail("open");
  RemoveStaleTemporaries();
  fd_.reset(openat(directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, newMode));
  if (!fd_) {
    // Older kernels take O_TMPFILE for O_DIRECTORY (EISDIR); some file systems do not
    // have it at all.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail("open");
    if (!OpenNamed(newMode)) return false;
  }
  if (forceMode) {
    fchmod(fd_.get(), newMode);
  } else if (exists) {
    // The contents keep the old file's permissions and, where this process may, group.
    fchmod(fd_.get(), old.st_mode & 07777);
    if (old.st_gid != getegid() && fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
      QVT_TRACE(1, "The file %s now belongs to this user's group (%d)", path_, errno);
    }
  }
  return true;
}

// Sets temp_ to the first of this process's temporary names that make can create; make
// fails with EEXIST for a name that is taken (by this process, or an earlier one of the
// same id). On failure, call is the one reported.
bool FileReplacement::TakeTemporaryName(const char* call,
                                        const std::function<bool(const char* temp)>& make) {
  const std::string stem = name_ + kTemporaryInfix + std::to_string(getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = stem + std::to_string(attempt);
    if (make(temp_.c_str())) return true;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temp_.clear();
  errno = error;
  return Fail(call);
}

bool FileReplacement::OpenNamed(mode_t newMode) {
  return TakeTemporaryName("open", [&](const char* temp) {
    fd_.reset(openat(directory_.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     newMode));
    return static_cast<bool>(fd_);
  });
}

// Gives the nameless new file a temporary name beside the old one, for the rename.
bool FileReplacement::Name() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  return TakeTemporaryName("linkat", [&](const char* temp) {
    if (linkat(AT_FDCWD, self.c_str(), directory_.get(), temp, AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    // Without /proc, a process that may link any descriptor still can.
    return errno == ENOENT &&
           linkat(fd_.get(), "", directory_.get(), temp, AT_EMPTY_PATH) == 0;
  });
}

void FileReplacement::RemoveStaleTemporaries() {
  const int listing = openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  const std::string stem = name_ + kTemporaryInfix;
  while (const dirent* entry = readdir(dir)) {
    const pid_t owner = TemporaryOwner(entry->d_name, stem);
    if (owner <= 0 || owner == getpid() || Alive(owner)) continue;
    struct stat st;
    if (fstatat(listing, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && unlinkat(listing, entry->d_name, 0) == 0) {
      QVT_TRACE(1, "Removed %s, left behind by process %d", entry->d_name, owner);
    }
  }
  closedir(dir);
}

bool FileReplacement::Write(std::string_view data) {
  if (WriteAll(fd_.get(), data.data(), data.size()) != IoResult::kDone) return Fail("write");
  return true;
}

bool FileReplacement::Commit() {
  if (fsync(fd_.get()) != 0) return Fail("fsync");
  if (temp_.empty() && !Name()) return false;
  if (close(fd_.release()) != 0) return Fail("close");
  if (renameat(directory_.get(), temp_.c_str(), directory_.get(), name_.c_str()) != 0) {
    return Fail("rename");
  }
  temp_.clear();
  // The rename is the directory's change: it too must reach the disk.
  if (fsync(directory_.get()) != 0 && errno != EINVAL) return Fail("fsync");
  return true;
}

}  // namespace qvt
