#include "common/product_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qvt {

int ProductFileRefusal(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_uid != geteuid()) return EPERM;
  return 0;
}

UniqueFd OpenProductFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: opening a pipe would otherwise wait for its other end, and a device
  // may do anything when opened; neither gets past the check below.
  const int truncate = flags & O_TRUNC;
  UniqueFd fd(open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st;
  if (!fd) {
    // A pipe without a reader, a socket or a device may fail to open at all (ENXIO,
    // ENODEV...): say that it is no file of the product's, whatever it answered.
    const int error = errno;
    const int refusal =
        error != ENOENT && lstat(path.c_str(), &st) == 0 ? ProductFileRefusal(st) : 0;
    errno = refusal != 0 ? refusal : error;
    return fd;
  }
  if (fstat(fd.get(), &st) != 0) {
    fd.reset();
    return fd;
  }
  if (const int refusal = ProductFileRefusal(st)) {
    fd.reset();
    errno = refusal;
    return fd;
  }
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0 ||
      (truncate != 0 && ftruncate(fd.get(), 0) != 0)) {
    fd.reset();
  }
  return fd;
}

std::string DirectoryRisk(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != geteuid()) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to the product's user " +
           std::to_string(geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("may be written by ") +
           ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " + mode + ")";
  }
  return "";
}

}  // namespace qvt
