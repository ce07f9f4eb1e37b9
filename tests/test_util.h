// Helpers shared by the tests: temporary directories, whole-file reads and a common
// vector owned by the test.
#pragma once

#include <string>
#include <vector>

#include "common/cv.h"

namespace qvt::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);  // empty when missing
void WriteFile(const std::string& path, const std::string& contents, int mode = 0644);
bool FileExists(const std::string& path);

// Lines of text split after each "\r\n"; each keeps its line end.
std::vector<std::string> SplitLines(const std::string& text);

// A zeroed common vector installed as the process's for the test's life: eye-catchers,
// version, TraceLevel 1, DumpLevel 1, the Linux family, and the given product
// directory (with its trailing '/').
class ScopedCommonVector {
 public:
  explicit ScopedCommonVector(const std::string& marlinPath = "");
  ~ScopedCommonVector();
  COMMONVECTOR* operator->() { return &cv_; }
  COMMONVECTOR& get() { return cv_; }

 private:
  COMMONVECTOR cv_;
};

}  // namespace qvt::test
