// Replacing a file's contents all at once: the new contents go to a new file in the
// same directory, which is then renamed over the old one, so that a failure (or a
// crash) leaves the old file whole. Failures are reported as QVT_E_0004 naming the
// call that failed.
//
// The new file is nameless while it is written (O_TMPFILE) where the file system
// allows it, so a crash leaves nothing behind; elsewhere it has a name of its own
// ("<name>.new<pid>.<n>"), and such names left by processes that have died are
// removed by the next replacement in that directory. The directory is synced once the
// new file is in place.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/io.h"

namespace qvt {

class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts the replacement of path. A file made new gets newMode (less the umask); an
  // existing one keeps its mode and, where this process may, its group, unless
  // forceMode gives it newMode. What is at path must be missing or one of the
  // product's files (common/product_file.h): a symbolic link, a pipe, a device or
  // another user's file is refused, never followed, written in place or replaced.
  bool Open(const char* path, mode_t newMode, bool forceMode = false);
  bool Write(std::string_view data);
  // Puts the new contents in place (synced first, and the directory after).
  bool Commit();

 private:
  bool Fail(const char* call);
  bool OpenNamed(mode_t newMode);
  bool Name();
  bool TakeTemporaryName(const char* call, const std::function<bool(const char* temp)>& make);
  void RemoveStaleTemporaries();

  std::string path_;  // as the caller named it, for messages
  std::string name_;  // its last component, in directory_
  UniqueFd directory_;
  UniqueFd fd_;
  std::string temp_;  // the new file's name while it is not yet in place
};

}  // namespace qvt
