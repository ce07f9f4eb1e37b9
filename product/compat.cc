#include "product/compat.h"

#include <strings.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/cv.h"
#include "common/shm.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("compat");

namespace {

constexpr char kIncompatible[] =
    "QVT_E_0064 Incompatible software modules detected.  Please correct the problem or "
    "re-install the product.";
constexpr int kMaxPieces = 9;
constexpr std::size_t kUsageChars = 175;
constexpr int kUsageLines = 32;

int Incompatible() {
  QVT_MESSAGE(QVT_LOG_ERROR, kIncompatible);
  return 0;
}

// The block stays dropped for the rest of the process.
int Drop() {
  pCommonVector = nullptr;
  return Incompatible();
}

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

std::mutex g_instancesLock;
struct Instance {
  std::string name;
  qvt::SharedBlock block;
};
std::vector<Instance> g_instances;  // held for the life of the process

// A program's instance word belongs to its common vector: two installations side by
// side, each with a block of its own, each have their own instances.
std::string InstanceBlockName(const char* name) {
  return std::string(name) + " " + qvt::CommonVectorName();
}

// Whatever a running instance left in its word is its own.
bool AnyWord(const void*) { return true; }

// The names go with the process when it was their last holder.
void LetGoAtExit() {
  std::unique_lock lock(g_instancesLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (Instance& held : g_instances) qvt::RemoveNameIfLast(&held.block);
}

}  // namespace

int QVT_CheckCompat(int, int) {
  COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return Incompatible();
  if (std::memcmp(cv->Eye, kCommonVectorEye, 4) != 0) return Drop();
  if (std::memcmp(cv->Trailer, kCommonVectorEye, 4) != 0) return Drop();
  if (cv->EyeCatchers == 0) return Drop();
  if (cv->VersInfo != kCommonVectorVersion) {
    Incompatible();
    QVT_TRACE(0, "Bad Marlin version - expected %d, real %d!", kCommonVectorVersion >> 13,
              cv->VersInfo >> 13);
    QVT_TRACE(0, "Bad Marlin compat  - expected %d, real %d!", (kCommonVectorVersion >> 8) & 0x1F,
              (cv->VersInfo >> 8) & 0x1F);
    QVT_TRACE(0, "Bad Marlin build   - expected %d, real %d!", kCommonVectorVersion & 0xFF,
              cv->VersInfo & 0xFF);
    return 0;
  }
  if (cv->MarlinPath[0] == '\0') {
    Incompatible();
    QVT_TRACE(0, "The .INI file \"qvt.ini\" cannot be found or is invalid.");
    return 0;
  }
  utsname name;
  if (uname(&name) != 0) {
    QVT_MESSAGE(QVT_LOG_ERROR,
                "QVT_E_0058 You are not using the correct version of this product.  Please "
                "contact your vendor for the appropriate version of this software.");
    // The platform identifier, as the product names platforms: the family of OSInfo.
    QVT_TRACE(0, "Invalid OS %d", CvOsFamily(*cv));
    return 0;
  }
  return 1;
}

int QVT_SingleInstance(const char* name, int, int, int allowSecond, int noWin32s) {
  if (QVT_CheckCompat(0, noWin32s) == 0) return 0;
  const std::string blockName = InstanceBlockName(name);
  // A process that holds the word already (an engine started again) keeps it.
  {
    std::lock_guard lock(g_instancesLock);
    for (const Instance& held : g_instances) {
      if (held.name == blockName && allowSecond != 0) {
        *static_cast<std::uint32_t*>(held.block.view) = ThreadId();
        return 1;
      }
    }
  }
  qvt::SharedBlock block;
  auto fail = [&block] {
    if (block.failedCall != nullptr) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0005 An error occurred with the '%s' system function (%d).",
                 block.failedCall, block.error);
    }
    qvt::CloseBlock(&block);
    return 0;
  };
  if (allowSecond == 0) {
    if (!qvt::OpenSharedBlock(blockName, sizeof(std::uint32_t), &block)) return fail();
    if (!block.created) {
      // Another instance runs. Its word is read, not mapped: a file that its creator
      // has not sized yet has no bytes to map.
      std::uint32_t thread = 0;
      if (pread(block.fd, &thread, sizeof thread, 0) != sizeof thread) thread = 0;
      qvt::CloseBlock(&block);
      QvtWindow window = QVT_FindThreadWindow(thread);
      if (window != nullptr) QVT_ActivateWindow(window);
      return 0;
    }
    if (!qvt::MapBlock(&block)) return fail();
  } else if (qvt::JoinBlock(blockName, sizeof(std::uint32_t), AnyWord, &block) ==
             qvt::Joined::kFailed) {
    return fail();
  }
  *static_cast<std::uint32_t*>(block.view) = ThreadId();
  if (block.created && !qvt::ShareBlock(&block)) return fail();
  std::lock_guard lock(g_instancesLock);
  static const bool letGoAtExit = std::atexit(LetGoAtExit) == 0;
  (void)letGoAtExit;
  g_instances.push_back(Instance{blockName, block});
  return 1;
}

int QVT_Parse(char* programName, char* commandLine, char** argv) {
  int count = 0;
  argv[count++] = programName;
  argv[count] = nullptr;
  char* p = commandLine;
  while (p != nullptr && *p != '\0') {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    if (count == kMaxPieces + 1) {
      argv[count] = p;  // the tenth piece, with the rest of the line unread
      QVT_REPORT(QVT_LOG_ERROR, "Too many parms passed to QVT_Parse");
      return count;
    }
    argv[count++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    if (*p != '\0') *p++ = '\0';
    argv[count] = nullptr;
  }
  return count;
}

int QVT_HelpRequested(int argc, char** argv, const char* const* usageLines) {
  bool asked = false;
  for (int i = 0; i < argc && !asked; ++i) {
    const char* a = argv[i];
    asked = a != nullptr && (strcasecmp(a, "/?") == 0 || strcasecmp(a, "/h") == 0 ||
                             strcasecmp(a, "/help") == 0 || std::strcmp(a, "--help") == 0);
  }
  if (!asked) return 0;
  if (usageLines != nullptr) {
    std::string text;
    for (int i = 0; i < kUsageLines && usageLines[i] != nullptr; ++i) {
      if (i > 0) text += '\n';
      text += usageLines[i];
    }
    text.resize(std::min(text.size(), kUsageChars));
    QVT_MESSAGE(QVT_LOG_INFO, qvt::RuntimeFormat{text.c_str()});
  }
  return 1;
}

QvtWindow QVT_FindThreadWindow(std::uint32_t) { return nullptr; }

void QVT_ActivateWindow(QvtWindow) {}
