/*
 * Builds a private product installation for one test: the constructor writes qvt.ini with a free
 * product port and the registry file, Start launches qvttask and maps the shared block, Stop ends
 * it, and the destructor stops, unmaps, removes both shared files and returns to the saved
 * directory.
 */
#include "tests/product_host.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "common/shm.h"

namespace qvt::test {

// dir_ is declared first, so it exists before these initializers build paths from it.
ProductHost::ProductHost(const std::string& extraSettings)
    : port_(FreePort()),
      name_("qvt-host-test-" + std::to_string(getpid())),
      ini_("QVT_INI", dir_ / "qvt.ini"),
      cvName_("QVT_CV_NAME", name_),
      state_("XDG_STATE_HOME", dir_ / "state"),
      registry_("QVT_REGISTRY", dir_ / "registry.ini") {
  mkdir((dir_ / "logs").c_str(), 0700);
  mkdir((dir_ / "config").c_str(), 0700);
  WriteFile(dir_ / "qvt.ini", "[NET]\nPath=" + dir_.path() +
                                  "\nMINBUILD=16\nCOMPACTABUILD=16\nTraceLevel=2\nProductPort=" +
                                  std::to_string(port_) + "\n" + extraSettings + "\n");
  WriteFile(dir_ / "registry.ini",
            "[SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters]\n"
            "Options=0\n");
  // On failure cwd_ stays empty, and the destructor then skips chdir.
  if (getcwd(cwd_, sizeof cwd_) == nullptr) cwd_[0] = '\0';
}

ProductHost::~ProductHost() {
  Stop();
  UnmapCommonVector();
  unlink(SharedPath(name_).c_str());
  unlink(SharedPath("qvttask " + name_).c_str());
  if (cwd_[0] != '\0' && chdir(cwd_) != 0) std::abort();
}

bool ProductHost::Start(const std::vector<std::string>& options,
                        const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(QVTTASK_PATH);
  argv.insert(argv.end(), options.begin(), options.end());
  task_ = std::make_unique<Child>(argv);
  const std::string serving = "qvttask: serving the kernel component on " + Socket();
  // The first line must begin with the serving message for this socket, or Start fails before
  // mapping the block.
  if (task_->ReadLine(10000).substr(0, serving.size()) != serving) return false;
  return QVT_MapCommonVector() != nullptr;
}

bool ProductHost::StartAsOtherHost(const std::vector<std::string>& options) {
  std::vector<std::string> all = {"--bind", kOtherHost};
  all.insert(all.end(), options.begin(), options.end());
  if (!Start(all)) return false;
  CvStore(cv().LocalIPAddress, 0x7F000001);
  for (std::uint32_t& nic : cv().NICAddrs) CvStore(nic, 0);
  CvStore(cv().NICAddrs[0], 0x7F000001);
  return true;
}

int ProductHost::Stop() {
  // task_.reset() below makes a second Stop return -1 too.
  if (!task_) return -1;
  task_->Kill(SIGTERM);
  const int status = task_->Wait();
  task_.reset();
  return status;
}

std::string ProductHost::Log() const { return ReadFile(dir_ / "logs/qvt.log"); }

}  // namespace qvt::test
