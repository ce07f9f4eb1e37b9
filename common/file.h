// Replacing a file's contents all at once: the new contents go to a new file beside
// it, which is then renamed over it, so that a failure (or a crash) leaves the old
// file whole. Failures are reported as QVT_E_0004 naming the call that failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qvt {

class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts the replacement of path. A file made new gets newMode (less the umask); an
  // existing one keeps its mode and, where this process may, its owner, unless
  // forceMode gives it newMode. Through a symbolic link the file it names is replaced;
  // a device or a pipe is written in place.
  bool Open(const char* path, mode_t newMode, bool forceMode = false);
  bool Write(std::string_view data);
  // Puts the new contents in place (synced first).
  bool Commit();

 private:
  bool Fail(const char* call);

  std::string path_;  // as the caller named it, for messages
  std::string temp_;  // the new file while it is not yet in place
  std::string target_;
  int fd_ = -1;
};

}  // namespace qvt
