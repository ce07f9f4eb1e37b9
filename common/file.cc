#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "diag/trace.h"

QVT_TRACE_MODULE("cutil");

namespace qvt {

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

bool FileReplacement::Fail(const char* call) {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
             errno, path_);
  return false;
}

bool FileReplacement::Open(const char* path, mode_t newMode, bool forceMode) {
  path_ = path != nullptr ? path : "";
  target_ = path_;
  if (path_.empty()) {
    errno = ENOENT;
    return Fail("open");
  }
  struct stat old;
  const bool exists = stat(path_.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // A device or a pipe is written in place: renaming over it would replace it.
    fd_ = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return fd_ >= 0 || Fail("open");
  }
  if (exists) {
    // Through a symbolic link, the file it names is the one replaced.
    if (char* real = realpath(path_.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  const std::string stem = target_ + ".new" + std::to_string(getpid()) + ".";
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    // A name left behind by a crash is passed over.
    temp_ = stem + std::to_string(attempt);
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int error = errno;
    temp_.clear();
    errno = error;
    return Fail("open");
  }
  if (forceMode) {
    fchmod(fd_, newMode);
  } else if (exists) {
    // The contents keep the old file's permissions and, where this process may, owner.
    fchmod(fd_, old.st_mode & 07777);
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd_, old.st_uid, old.st_gid) != 0) {
      QVT_TRACE(1, "The file %s now belongs to this user (%d)", path_, errno);
    }
  }
  return true;
}

bool FileReplacement::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FileReplacement::Commit() {
  if (!temp_.empty() && fsync(fd_) != 0) return Fail("fsync");
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Fail("close");
  if (temp_.empty()) return true;
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Fail("rename");
  temp_.clear();
  return true;
}

}  // namespace qvt
