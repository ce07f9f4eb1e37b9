// Round trips of a remote HOSTINFO request to qvttask on loopback, against a minimal
// TCP request/response pair of the same sizes (140 bytes out, 220 back, one
// connection each), measured in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "common/cv.h"
#include "common/io.h"
#include "common/shm.h"
#include "product/syscall.h"
#include "rpc/rpc.h"

namespace {

// A product installation of the benchmark's own with qvttask serving 127.0.0.2.
class Installation {
 public:
  // Creates a temporary directory with logs and config, and writes qvt.ini and registry.ini there.
  // It points the environment at them and forks qvttask bound to 127.0.0.2. It then waits for the
  // task's socket and maps the common vector. ready_ is false when that mapping fails.
  Installation() {
    char pattern[] = "/tmp/qvt-rpc-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    mkdir((dir_ + "/logs").c_str(), 0700);
    mkdir((dir_ + "/config").c_str(), 0700);
    std::mt19937 random(static_cast<unsigned>(getpid()));
    // The port is drawn from 20000..31999, with a generator seeded by the pid, so runs in
    // different processes tend to get different ports. The peer benchmark uses port_ + 1.
    port_ = static_cast<std::uint16_t>(20000 + random() % 12000);
    FILE* f = std::fopen((dir_ + "/qvt.ini").c_str(), "w");
    std::fprintf(f, "[NET]\nPath=%s\nMINBUILD=16\nCOMPACTABUILD=16\nProductPort=%u\n", dir_.c_str(),
                 port_);
    std::fclose(f);
    f = std::fopen((dir_ + "/registry.ini").c_str(), "w");
    std::fprintf(f,
                 "[SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters]\n"
                 "Options=0\n");
    std::fclose(f);
    // name_ carries the pid and goes into QVT_CV_NAME. The destructor unlinks the shared paths
    // built from it, both name_ itself and "qvttask " + name_.
    name_ = "qvt-rpc-bench-" + std::to_string(getpid());
    // These are set before fork(), so the exec'd qvttask inherits them.
    setenv("QVT_INI", (dir_ + "/qvt.ini").c_str(), 1);
    setenv("QVT_REGISTRY", (dir_ + "/registry.ini").c_str(), 1);
    setenv("QVT_CV_NAME", name_.c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    task_ = fork();
    if (task_ == 0) {
      execl(QVTTASK_PATH, "qvttask", "--bind", "127.0.0.2", static_cast<char*>(nullptr));
      // This is reached only when execl fails. _exit keeps the child from returning into the
      // benchmark code and running destructors.
      _exit(127);
    }
    // Polls up to 100 times, 50 ms apart (about 5 s), for qvtsys.sock to appear. It then waits a
    // further 100 ms whether or not the socket appeared.
    for (int i = 0; i < 100 && access((dir_ + "/qvtsys.sock").c_str(), F_OK) != 0; ++i) {
      usleep(50000);
    }
    usleep(100000);
    ready_ = QVT_MapCommonVector() != nullptr;
    if (ready_) pCommonVector->LocalIPAddress = 0x0A0B0C0D;  // 127.0.0.2 is another host
  }
  ~Installation() {
    // The task is reaped before its shared files and directory are removed.
    kill(task_, SIGTERM);
    waitpid(task_, nullptr, 0);
    qvt::UnmapCommonVector();
    unlink(qvt::SharedPath(name_).c_str());
    unlink(qvt::SharedPath("qvttask " + name_).c_str());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_, name_;
  std::uint16_t port_ = 0;
  pid_t task_ = -1;
  bool ready_ = false;
};

// This is a function-local static, so qvttask starts on the first call from any benchmark. All
// three benchmarks then share it, and it is torn down at program exit.
Installation& Host() {
  static Installation installation;
  return installation;
}

// Returns true only when the whole length moved, that is, when the call returned kDone.
bool Exact(int fd, void* data, std::size_t length, bool sending) {
  return (sending ? qvt::SendAll(fd, data, length) : qvt::ReceiveAll(fd, data, length)) ==
         qvt::IoResult::kDone;
}

void Rpc_hostinfo_qvt(benchmark::State& state) {
  if (!Host().ready()) {
    state.SkipWithError("qvttask did not start");
    return;
  }
  const std::uint32_t target = inet_addr("127.0.0.2");
  // These 16 zero bytes are the request body, and 16 is the length passed to RequestHeader.
  std::uint8_t zero[16] = {};
  for (auto _ : state) {
    RpcHeader request = qvt::rpc::RequestHeader('H', 1, 16);
    RpcHeader response;
    void* answer = nullptr;
    // answer starts as nullptr each iteration, so free() is a no-op when the call leaves nothing
    // to free.
    if (QVT_RPC(target, &request, zero, &response, &answer) != 0) state.SkipWithError("failed");
    std::free(answer);
  }
}
BENCHMARK(Rpc_hostinfo_qvt)->Name("remote HOSTINFO/qvt")->UseRealTime();

void Rpc_hostinfo_peer(benchmark::State& state) {
  const std::uint16_t port = static_cast<std::uint16_t>(Host().port() + 1);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr("127.0.0.3");
  addr.sin_port = htons(port);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 16);
  // The server thread takes one connection at a time: it reads exactly 140 bytes, answers with 220
  // zero bytes and closes. It stops once accept() fails.
  std::thread server([listener] {
    char request[140], answer[220] = {};
    for (;;) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      if (Exact(c, request, sizeof request, false)) Exact(c, answer, sizeof answer, true);
      close(c);
    }
  });
  // Every iteration opens a fresh connection, as each RPC round trip does.
  char request[140] = {}, answer[220];
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !Exact(fd, request, sizeof request, true) || !Exact(fd, answer, sizeof answer, false)) {
      state.SkipWithError("failed");
    }
    close(fd);
  }
  // Shutting down the listener makes the blocked accept() fail, which lets the server thread
  // return before join().
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
}
BENCHMARK(Rpc_hostinfo_peer)->Name("remote HOSTINFO/peer")->UseRealTime();

}  // namespace

namespace {

void Kernel_status(benchmark::State& state) {
  // SkipWithError returns void, so its call can be the return expression.
  if (!Host().ready()) return state.SkipWithError("qvttask did not start");
  for (auto _ : state) {
    std::uint32_t status = 0;
    // Only the time of the call is measured. status is neither read nor checked.
    QVT_SysCall(1239, &status);
  }
}
BENCHMARK(Kernel_status)->Name("kernel status call")->UseRealTime();

}  // namespace
