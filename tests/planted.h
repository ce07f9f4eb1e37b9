// What another local user may leave where the product expects one of its own files: a
// symbolic link to a file of root's, a pipe, or a file of that user's. The tests of
// every opening of a product file run through the same table.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include "common/io.h"
#include "tests/test_util.h"

namespace qvt::test {

// The user that other users' files belong to ("nobody").
inline constexpr uid_t kOtherUser = 65534;

enum class Planted { kLink, kPipe, kOthersFile };

struct PlantedCase {
  const char* name;
  Planted kind;
  int error;  // the errno of the refusal
};

inline constexpr PlantedCase kPlantedCases[] = {
    {"a symbolic link", Planted::kLink, ELOOP},
    {"a pipe", Planted::kPipe, EINVAL},
    {"another user's file", Planted::kOthersFile, EPERM},
};

// A file of root's that nobody else may read, for links to point at.
class RootOnlyFile {
 public:
  RootOnlyFile() { WriteFile(path(), kText, 0600); }
  static constexpr char kText[] = "root only: not for other users\n";
  std::string path() const { return dir_ / "secret"; }
  std::string text() const { return ReadFile(path()); }

 private:
  TempDir dir_;
};

// Puts kind at path (replacing what is there); a link points at target. Another
// user's file holds text.
inline void Plant(Planted kind, const std::string& path, const std::string& target,
                  const std::string& text = "0 0 255 1 0 0 0\n") {
  unlink(path.c_str());
  switch (kind) {
    case Planted::kLink:
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      break;
    case Planted::kPipe:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case Planted::kOthersFile:
      WriteFile(path, text, 0644);
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
      break;
  }
}

// The report of a refused open, as the product words it.
inline std::string Refusal(int error, const std::string& path, const char* call = "open") {
  return std::string("QVT_E_0004 A file error occurred with the '") + call + "' function (" +
         std::to_string(error) + ") for file '" + path + "'.";
}

// Runs call, which must not wait on the pipe at path. Should it still wait after a
// while, the test fails and the pipe's other end is opened and closed again until the
// call is let go: the opening ends a wait in open(), the closing one in read().
template <class Call>
auto NotWaitingOn(const std::string& path, Call call) {
  // A writer let go may find its reader gone again.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on the pipe " << path;
    for (int round = 0; round < 40; ++round) {
      UniqueFd other(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (result.wait_for(std::chrono::milliseconds(250)) == std::future_status::ready) break;
    }
  }
  return result.get();
}

}  // namespace qvt::test
