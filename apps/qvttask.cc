// qvttask: the product's resident task on this host. It starts the product (the
// common vector), serves the kernel component on its socket and serves the product
// port, handing what arrives to this host's local path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/cv.h"
#include "common/io.h"
#include "common/product_file.h"
#include "common/service_notify.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "kernel/component.h"
#include "kernel/server.h"
#include "product/compat.h"
#include "product/start.h"
#include "product/syscall.h"
#include "rpc/product_port.h"
#include "rpc/rpc.h"

QVT_TRACE_MODULE("qvttask");

namespace {

const char* const kUsage[] = {
    "Usage: qvttask [--daemon] [--international] [--bind ADDRESS]",
    "  --daemon         run in the background once serving",
    "  --international  the encryption module runs in international mode",
    "  --bind ADDRESS   serve the product port on this address only (default: all)",
    nullptr,
};

void PrintUsage(FILE* out) {
  for (const char* const* line = kUsage; *line != nullptr; ++line) std::fprintf(out, "%s\n", *line);
}

struct Options {
  bool daemon = false;
  bool international = false;
  std::uint32_t bind = 0;  // network order
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--daemon") == 0) {
      options->daemon = true;
    } else if (std::strcmp(argv[i], "--international") == 0) {
      options->international = true;
    } else if (std::strcmp(argv[i], "--bind") == 0) {
      if (i + 1 >= argc || inet_pton(AF_INET, argv[i + 1], &options->bind) != 1) {
        std::fprintf(stderr, "qvttask: --bind needs an IPv4 address of this host, not '%s'\n",
                     i + 1 < argc ? argv[i + 1] : "");
        return false;
      }
      ++i;
    } else {
      std::fprintf(stderr, "qvttask: unknown option '%s'\n", argv[i]);
      return false;
    }
  }
  return true;
}

// Tells the waiting parent of a daemon how the start went.
void Report(int pipe, const std::string& line) {
  if (pipe >= 0) {
    const std::string text = line + "\n";
    qvt::WriteAll(pipe, text.data(), text.size());  // a parent that has gone hears nothing
  } else {
    std::fprintf(stderr, "qvttask: %s\n", line.c_str());
  }
}

// The product directory and its logs/ and config/ hold what this process reads,
// writes and serves: they must be the product's user's alone. False when one is not;
// with AllowSharedDirectories set, that is only a warning. Either way it is reported.
bool DirectoriesAreSafe(int readyPipe) {
  const COMMONVECTOR* cv = pCommonVector;
  const std::string base(cv->MarlinPath, strnlen(cv->MarlinPath, sizeof cv->MarlinPath));
  if (base.empty()) return true;
  const bool allowShared =
      qvt::LoadSettings().GetInt(kSettingsSection, "AllowSharedDirectories", 0) != 0;
  bool safe = true;
  for (const std::string& dir : {base, base + "logs", base + "config"}) {
    const std::string risk = qvt::DirectoryRisk(dir);
    if (risk.empty()) continue;
    if (allowShared) {
      QVT_REPORT(QVT_LOG_WARNING,
                 "QVT_W_0071 The directory '%s' %s: other users can replace the product's files "
                 "in it (AllowSharedDirectories is set).",
                 dir, risk);
      std::fprintf(stderr, "qvttask: warning: the directory %s %s\n", dir.c_str(), risk.c_str());
      continue;
    }
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0071 The directory '%s' %s: other users could replace the product's files "
               "in it.",
               dir, risk);
    Report(readyPipe, "the directory " + dir + " " + risk +
                          " (AllowSharedDirectories=1 in qvt.ini starts anyway)");
    safe = false;
  }
  return safe;
}

// readyPipe, when there is one, is where a daemon's parent waits for the start.
int Run(const Options& options, qvt::UniqueFd readyPipe) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (qvt::StartProduct() == nullptr) {
    Report(readyPipe.get(), "the common vector cannot be mapped (see the log)");
    return 1;
  }
  if (!DirectoriesAreSafe(readyPipe.get())) return 1;
  // One resident task per common vector.
  if (QVT_SingleInstance("qvttask", 0, 0, 0, 0) == 0) {
    Report(readyPipe.get(), pCommonVector == nullptr ? "the common vector is incompatible"
                                                     : "another qvttask already runs");
    return 1;
  }
  qvt::kernel::Component component({options.international});
  qvt::kernel::Server server(&component);
  const std::string path = qvt::KernelSocketPath();
  std::string error;
  if (!server.Start(path, &error)) {
    QVT_REPORT(QVT_LOG_ERROR, "qvttask cannot serve the kernel component: %s", error);
    Report(readyPipe.get(), "cannot serve the kernel component: " + error);
    return 1;
  }
  // What the kernel component says of this host (international mode) holds from now.
  QVT_GetHostInfo();
  QVT_InitSockets(1);
  qvt::rpc::ProductPortServer rpc;
  qvt::rpc::ProductPortServer::Options rpcOptions = qvt::rpc::ServingOptions();
  rpcOptions.address = options.bind;
  rpcOptions.port = qvt::CvLoad(pCommonVector->ProductPort);
  if (!rpc.Start(rpcOptions, &error)) {
    QVT_REPORT(QVT_LOG_ERROR, "qvttask cannot serve the product port %d: %s", rpcOptions.port,
               error);
    Report(readyPipe.get(),
           "cannot serve the product port " + std::to_string(rpcOptions.port) + ": " + error);
    return 1;
  }
  QVT_REPORT(QVT_LOG_INFO, "qvttask serves the kernel component on %s and port %d", path,
             rpcOptions.port);
  // A service manager that started this process waits for word that it serves.
  if (std::string why; !qvt::NotifyServiceManager("READY=1", &why)) {
    QVT_REPORT(QVT_LOG_WARNING, "qvttask cannot tell the service manager that it serves: %s", why);
  }
  if (readyPipe) {
    Report(readyPipe.get(), "ready");
    readyPipe.reset();
    const qvt::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    for (int fd : {0, 1, 2}) dup2(null.get(), fd);
  } else {
    std::printf("qvttask: serving the kernel component on %s and the product port %d\n",
                path.c_str(), rpcOptions.port);
    std::fflush(stdout);
  }
  int received = 0;
  sigwait(&stops, &received);
  rpc.Stop();
  server.Stop();
  QVT_REPORT(QVT_LOG_INFO, "qvttask stopped (signal %d)", received);
  return 0;
}

// Starts Run() in a new session and returns once it serves (0) or has failed (1).
int Daemonize(const Options& options) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("qvttask: pipe");
    return 1;
  }
  qvt::UniqueFd readEnd(ready[0]);
  qvt::UniqueFd writeEnd(ready[1]);
  pid_t child = fork();
  if (child < 0) {
    std::perror("qvttask: fork");
    return 1;
  }
  if (child == 0) {
    readEnd.reset();
    setsid();
    // The task itself: its shared blocks go with it when it ends (exit handlers).
    std::exit(Run(options, std::move(writeEnd)));
  }
  writeEnd.reset();
  // One line, then the end of the pipe: the child closes it once it serves, or ends.
  char text[256];
  std::size_t got = 0;
  qvt::ReadAll(readEnd.get(), text, sizeof text, &got);
  const std::string answer(text, std::find(text, text + got, '\n'));
  if (answer == "ready") {
    std::printf("qvttask: serving in the background (pid %d)\n", static_cast<int>(child));
    return 0;
  }
  waitpid(child, nullptr, 0);
  std::fprintf(stderr, "qvttask: %s\n", answer.empty() ? "did not start" : answer.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  if (QVT_HelpRequested(argc, argv, nullptr) != 0) {
    PrintUsage(stdout);
    return 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    PrintUsage(stderr);
    return 2;
  }
  return options.daemon ? Daemonize(options) : Run(options, qvt::UniqueFd());
}
