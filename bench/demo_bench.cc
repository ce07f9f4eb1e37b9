// Transfer rates of the demo server against peers measured in the same run, on
// loopback, in interleaved rounds; medians with their spread.
//
//   reference   a minimal receiver of the same protocol, built here: accept, read the
//               word, recv into one buffer until done, reply
//   ref+rcvbuf  the same with SO_RCVBUF set to the demo's default 32768, to show what
//               applying SORcvBufferSize would do
//   cpa_s       the demo server, driven by cpa_c like the references
//   iperf3      iperf3's client and server with the same block size, when installed,
//               with send() and with -Z (sendfile())
//   baseline    with --baseline, another cpa_s binary (an earlier build, say), run
//               like ours, to compare two versions in the same rounds
//
// Then UDP stop-and-wait (cpa_s against a reference acknowledger); the receiver's two
// paths for TCP (recv() and splice()), CPU per GiB and rate; the demo server
// application with its window (cpa_s_display --window on an offscreen display) against
// cpa_s, with the window process's CPU share idle and during a transfer; the number of
// allocations the engine makes during transfers of very different sizes; and how long a
// port stays without answer after a broken client (also for the baseline).
//
//   demo_bench [--bytes N] [--udp-bytes N] [--rounds N] [--baseline PATH]
//              [--only tcp|udp|zerocopy|window|allocations|outages]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/spread.h"
#include "engine/display.h"
#include "engine/engine.h"

// Every allocation of this process is counted, to see whether the engine allocates
// per step of a transfer.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
std::atomic<long> g_allocations{0};
}
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

bool ReceiveAll(int fd, void* data, std::size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The minimal TCP receiver of the demo protocol.
void ReferenceTcp(int listener, std::size_t block, int rcvbuf) {
  std::vector<char> buffer(std::max<std::size_t>(block, 4));
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::uint32_t word = 0;
    if (ReceiveAll(fd, &word, 4)) {
      std::int64_t left = static_cast<std::int32_t>(ntohl(word));
      if (left < 10) left = 0;
      while (left > 0) {
        ssize_t n = recv(fd, buffer.data(), std::min<std::int64_t>(left, buffer.size()), 0);
        if (n <= 0) break;
        left -= n;
      }
      std::uint32_t reply = left <= 0 && ntohl(word) >= 10 ? word : htonl(1);
      send(fd, &reply, 4, MSG_NOSIGNAL);
    }
    close(fd);
  }
}

// The minimal UDP acknowledger of the demo protocol.
void ReferenceUdp(int fd) {
  static const std::uint8_t kAck[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n != 4) return;
    std::uint32_t word;
    std::memcpy(&word, buffer.data(), 4);
    std::int64_t left = static_cast<std::int32_t>(ntohl(word));
    while (left >= 10 && left > 0) {
      n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   &length);
      if (n <= 0) return;
      sendto(fd, kAck, 4, 0, reinterpret_cast<sockaddr*>(&from), length);
      left -= n;
    }
    std::uint32_t reply = ntohl(word) >= 10 ? word : htonl(1);
    sendto(fd, &reply, 4, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// Runs a command and returns its standard output; empty when it failed.
std::string Output(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// Starts argv with its output dropped; env holds NAME=VALUE settings for it alone.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool Serves(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The number after "key": in a JSON text, first occurrence after from.
double JsonNumber(const std::string& json, const std::string& key, std::size_t from = 0) {
  std::size_t at = json.find("\"" + key + "\"", from);
  if (at == std::string::npos) return -1;
  at = json.find(':', at);
  std::size_t start = json.find_first_of("-0123456789.", at);
  return start == std::string::npos ? -1 : std::atof(json.c_str() + start);
}

// Seconds of one cpa_c transfer to port, or a negative value on failure.
double CpaC(std::uint16_t port, std::uint64_t bytes, std::size_t block, bool udp) {
  std::vector<std::string> argv = {CPA_C_PATH,
                                   "127.0.0.1",
                                   "--only",
                                   "compacta",
                                   "--compacta-port",
                                   std::to_string(port),
                                   "--bytes",
                                   std::to_string(bytes),
                                   "--rounds",
                                   "1",
                                   "--block",
                                   std::to_string(block),
                                   "--product-port",
                                   "0",
                                   "--json",
                                   "--timeout",
                                   "30"};
  if (udp) argv.push_back("--udp");
  std::string json = Output(argv);
  // The one transfer of the one turn: "transfers": [{"bytes": N, "seconds": S}].
  std::size_t transfers = json.find("\"transfers\"");
  if (transfers == std::string::npos) return -1;
  return JsonNumber(json, "seconds", transfers);
}

// With zeroCopy, iperf3's -Z: its client sends with sendfile() too.
double Iperf3(std::uint16_t port, std::uint64_t bytes, std::size_t block, bool zeroCopy = false) {
  std::vector<std::string> argv = {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-l",
                                   std::to_string(block), "-n", std::to_string(bytes), "-J"};
  if (zeroCopy) argv.push_back("-Z");
  std::string json = Output(argv);
  std::size_t received = json.find("\"sum_received\"");
  if (received == std::string::npos) return -1;
  double seconds = JsonNumber(json, "seconds", received);
  double got = JsonNumber(json, "bytes", received);
  return got > 0 ? seconds * static_cast<double>(bytes) / got : -1;
}

struct Series {
  std::vector<double> rates;  // MB/s
  double Median() const { return qvt::Median(rates); }
  double Min() const { return rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()); }
  double Max() const { return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end()); }
};

void Row(const char* name, const Series& s, const char* unit) {
  // Small figures (CPU seconds) keep two decimals.
  const int decimals = s.Median() < 10 ? 2 : 1;
  std::printf("  %-12s %10.*f %s   (%.*f - %.*f, %zu rounds)\n", name, decimals, s.Median(), unit,
              decimals, s.Min(), decimals, s.Max(), s.rates.size());
}

void Ratio(const char* what, const Series& a, const Series& b, double goal) {
  if (a.rates.empty() || b.rates.empty() || b.Median() <= 0) return;
  const double ratio = a.Median() / b.Median();
  std::printf("  %-44s %6.2f", what, ratio);
  if (goal > 0) std::printf("   (goal >= %.2f: %s)", goal, ratio >= goal ? "met" : "NOT met");
  std::printf("\n");
}

// Ours against the baseline round by round, each pair measured back to back (in
// turns which goes first), so that a machine whose load drifts between rounds moves
// both alike: the median of the per-round ratios.
struct Pairs {
  std::vector<double> ratios;
  // Measures both (seconds, negative on failure) and keeps their rate ratio.
  void Add(int round, const std::function<double()>& ours, const std::function<double()>& theirs,
           Series* oursSeries, Series* theirsSeries, double amount) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    if (a > 0) oursSeries->rates.push_back(amount / a);
    if (b > 0) theirsSeries->rates.push_back(amount / b);
    if (a > 0 && b > 0) ratios.push_back(b / a);
  }
  void Print(const char* what = "cpa_s / baseline cpa_s", double goal = 0) const {
    if (ratios.empty()) return;
    Series s{ratios};
    std::printf("  %-44s %6.2f   (per round %.2f - %.2f)", what, s.Median(), s.Min(), s.Max());
    if (goal > 0)
      std::printf("   (goal >= %.2f: %s)", goal, s.Median() >= goal ? "met" : "NOT met");
    std::printf("\n");
  }
};

// A product directory for the cpa_s children.
struct Product {
  Product() {
    char pattern[] = "/tmp/qvt-demo-bench-XXXXXX";
    dir = mkdtemp(pattern);
    mkdir((dir + "/logs").c_str(), 0700);
    mkdir((dir + "/config").c_str(), 0700);
    FILE* f = std::fopen((dir + "/qvt.ini").c_str(), "w");
    std::fprintf(f, "[NET]\nPath=%s\nMINBUILD=16\nCOMPACTABUILD=16\nTraceLevel=0\n", dir.c_str());
    std::fclose(f);
    setenv("QVT_INI", (dir + "/qvt.ini").c_str(), 1);
    setenv("QVT_CV_NAME", ("qvt-demo-bench-" + std::to_string(getpid())).c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  }
  ~Product() {
    std::system(("rm -rf '" + dir + "'").c_str());
    shm_unlink(("/qvt-demo-bench-" + std::to_string(getpid())).c_str());
  }
  std::string dir;
};

// Another cpa_s to measure beside ours; empty for none.
std::string g_baseline;

void TcpRates(std::uint64_t bytes, std::size_t block, int rounds, bool haveIperf) {
  std::printf("\nTCP, %llu bytes per transfer, block size %zu:\n",
              static_cast<unsigned long long>(bytes), block);
  int plain = socket(AF_INET, SOCK_STREAM, 0), limited = socket(AF_INET, SOCK_STREAM, 0);
  const std::uint16_t refPort = FreePort(SOCK_STREAM), limitedPort = FreePort(SOCK_STREAM);
  for (auto [fd, port] : {std::pair{plain, refPort}, std::pair{limited, limitedPort}}) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 5);
  }
  std::thread(ReferenceTcp, plain, block, 0).detach();
  std::thread(ReferenceTcp, limited, block, 32768).detach();

  const std::uint16_t a = FreePort(SOCK_STREAM), b = FreePort(SOCK_STREAM);
  pid_t server = Start(
      {CPA_S_PATH, std::to_string(a), std::to_string(b), "TCP", std::to_string(block), "32768"});
  const std::uint16_t iperfPort = FreePort(SOCK_STREAM);
  pid_t iperf = haveIperf ? Start({"iperf3", "-s", "-p", std::to_string(iperfPort)}) : -1;
  const std::uint16_t baseA = FreePort(SOCK_STREAM), baseB = FreePort(SOCK_STREAM);
  pid_t baseline = g_baseline.empty()
                       ? -1
                       : Start({g_baseline, std::to_string(baseA), std::to_string(baseB), "TCP",
                                std::to_string(block), "32768"});
  if (!Serves(a) || (haveIperf && !Serves(iperfPort)) || (baseline > 0 && !Serves(baseA))) {
    std::printf("  a server did not start\n");
  }
  Series reference, rcvbuf, cpa, iperf3, iperf3Z, base;
  Pairs pairs;
  const double mb = static_cast<double>(bytes) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    auto add = [&](Series& s, double seconds) {
      if (seconds > 0) s.rates.push_back(mb / seconds);
    };
    add(reference, CpaC(refPort, bytes, block, false));
    add(rcvbuf, CpaC(limitedPort, bytes, block, false));
    if (baseline > 0) {
      pairs.Add(
          round, [&] { return CpaC(a, bytes, block, false); },
          [&] { return CpaC(baseA, bytes, block, false); }, &cpa, &base, mb);
    } else {
      add(cpa, CpaC(a, bytes, block, false));
    }
    if (haveIperf) {
      add(iperf3, Iperf3(iperfPort, bytes, block));
      add(iperf3Z, Iperf3(iperfPort, bytes, block, true));
    }
  }
  Row("reference", reference, "MB/s");
  Row("ref+rcvbuf", rcvbuf, "MB/s");
  Row("cpa_s", cpa, "MB/s");
  if (haveIperf) Row("iperf3", iperf3, "MB/s");
  if (haveIperf) Row("iperf3 -Z", iperf3Z, "MB/s");
  if (baseline > 0) Row("baseline", base, "MB/s");
  Ratio("cpa_s / reference", cpa, reference, 0.9);
  Ratio("reference with SO_RCVBUF 32768 / without", rcvbuf, reference, 0);
  if (haveIperf) Ratio("cpa_c+cpa_s / iperf3 pair", cpa, iperf3, block == 65536 ? 1.5 : 0);
  if (haveIperf) Ratio("cpa_c+cpa_s / iperf3 -Z pair", cpa, iperf3Z, 1.0);
  pairs.Print();
  Stop(server);
  Stop(iperf);
  Stop(baseline);
  shutdown(plain, SHUT_RDWR);
  shutdown(limited, SHUT_RDWR);
}

void UdpRates(std::uint64_t bytes, int rounds) {
  const std::size_t block = 8192;
  std::printf("\nUDP stop-and-wait, %llu bytes per transfer in %zu-byte datagrams:\n",
              static_cast<unsigned long long>(bytes), block);
  const std::uint16_t refPort = FreePort(SOCK_DGRAM);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = Loopback(refPort);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::thread(ReferenceUdp, fd).detach();
  const std::uint16_t a = FreePort(SOCK_DGRAM), b = FreePort(SOCK_DGRAM);
  pid_t server = Start({CPA_S_PATH, std::to_string(a), std::to_string(b), "UDP", "8192", "32768"});
  const std::uint16_t baseA = FreePort(SOCK_DGRAM), baseB = FreePort(SOCK_DGRAM);
  pid_t baseline = g_baseline.empty() ? -1
                                      : Start({g_baseline, std::to_string(baseA),
                                               std::to_string(baseB), "UDP", "8192", "32768"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Series reference, cpa, base;
  Pairs pairs;
  const double datagrams = static_cast<double>((bytes + block - 1) / block);
  for (int round = 0; round < rounds; ++round) {
    double s = CpaC(refPort, bytes, block, true);
    if (s > 0) reference.rates.push_back(datagrams / s / 1000);
    if (baseline > 0) {
      pairs.Add(
          round, [&] { return CpaC(a, bytes, block, true); },
          [&] { return CpaC(baseA, bytes, block, true); }, &cpa, &base, datagrams / 1000);
    } else if ((s = CpaC(a, bytes, block, true)) > 0) {
      cpa.rates.push_back(datagrams / s / 1000);
    }
  }
  Row("reference", reference, "k datagrams/s");
  Row("cpa_s", cpa, "k datagrams/s");
  if (baseline > 0) Row("baseline", base, "k datagrams/s");
  Ratio("cpa_s / reference acknowledger", cpa, reference, 0.9);
  pairs.Print();
  Stop(server);
  Stop(baseline);
  shutdown(fd, SHUT_RDWR);
}

// User and system time of a process so far (or of one of its threads: its main thread
// has the process's id), in seconds; negative when it cannot be read.
double CpuSeconds(pid_t pid, pid_t thread = 0) {
  const std::string path = "/proc/" + std::to_string(pid) +
                           (thread > 0 ? "/task/" + std::to_string(thread) : std::string()) +
                           "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The fields after the command's closing parenthesis: state is the 3rd, utime the
  // 14th and stime the 15th of the line.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one CPU that pid (or its thread) used while work ran (or, without work,
// over seconds).
double CpuShare(pid_t pid, const std::function<void()>& work, double seconds = 0,
                pid_t thread = 0) {
  const double before = CpuSeconds(pid, thread);
  const Clock::time_point begun = Clock::now();
  if (work) {
    work();
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  const double after = CpuSeconds(pid, thread);
  return before < 0 || after < 0 || wall <= 0 ? -1 : 100 * (after - before) / wall;
}

// One transfer from the least a sender does: send() of one block over and over.
// Seconds from connecting to the reply; negative on failure.
double ReferenceSend(std::uint16_t port, std::uint64_t bytes, std::size_t block) {
  static std::vector<char> data(1 << 20, 't');
  const Clock::time_point begun = Clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::uint32_t word = htonl(static_cast<std::uint32_t>(bytes));
  ok = ok && send(fd, &word, 4, MSG_NOSIGNAL) == 4;
  for (std::uint64_t left = bytes; ok && left > 0;) {
    const ssize_t n = send(fd, data.data(), std::min<std::uint64_t>(left, block), MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) left -= static_cast<std::uint64_t>(n);
  }
  std::uint32_t reply = 0;
  ok = ok && ReceiveAll(fd, &reply, 4) && reply == word;
  close(fd);
  return ok ? std::chrono::duration<double>(Clock::now() - begun).count() : -1;
}

// The receiver's two paths, each in a cpa_s of its own: recv() into a buffer
// (QVT_DEMO_ZEROCOPY=0) and splice() through a pipe to /dev/null. Fed by the reference
// sender, in interleaved rounds: the receiving process's CPU time per GiB and the
// wall-clock rate.
void ZeroCopy(std::uint64_t bytes, int rounds) {
  bytes = std::min<std::uint64_t>(bytes, 0x7FFFFFFF);
  const double gib = static_cast<double>(bytes) / (1 << 30);
  const double mb = static_cast<double>(bytes) / 1e6;
  for (std::size_t block : {std::size_t{8192}, std::size_t{65536}}) {
    std::printf("\nThe receiver's path, TCP, %llu bytes per transfer, block size %zu:\n",
                static_cast<unsigned long long>(bytes), block);
    const std::uint16_t copyPort = FreePort(SOCK_STREAM), splicePort = FreePort(SOCK_STREAM);
    auto server = [&](std::uint16_t port, const char* zeroCopy) {
      return Start({CPA_S_PATH, std::to_string(port), std::to_string(FreePort(SOCK_STREAM)), "TCP",
                    std::to_string(block), "32768"},
                   {std::string("QVT_DEMO_ZEROCOPY=") + zeroCopy});
    };
    const pid_t copying = server(copyPort, "0"), splicing = server(splicePort, "1");
    if (!Serves(copyPort) || !Serves(splicePort)) std::printf("  a server did not start\n");
    Series copyRate, spliceRate, copyCpu, spliceCpu;
    // CPU seconds of the receiving process per GiB, and the rate, of one transfer.
    auto measure = [&](pid_t pid, std::uint16_t port, Series* rate, Series* cpu) {
      const double before = CpuSeconds(pid);
      const double seconds = ReferenceSend(port, bytes, block);
      const double after = CpuSeconds(pid);
      if (seconds <= 0 || before < 0 || after < 0) return;
      rate->rates.push_back(mb / seconds);
      cpu->rates.push_back((after - before) / gib);
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        measure(copying, copyPort, &copyRate, &copyCpu);
        measure(splicing, splicePort, &spliceRate, &spliceCpu);
      } else {
        measure(splicing, splicePort, &spliceRate, &spliceCpu);
        measure(copying, copyPort, &copyRate, &copyCpu);
      }
    }
    Row("recv()", copyRate, "MB/s");
    Row("splice()", spliceRate, "MB/s");
    Row("recv() CPU", copyCpu, "s/GiB");
    Row("splice() CPU", spliceCpu, "s/GiB");
    Ratio("rate, splice() / recv()", spliceRate, copyRate, block == 65536 ? 1.3 : 1.0);
    if (!copyCpu.rates.empty() && !spliceCpu.rates.empty() && copyCpu.Median() > 0) {
      const double share = spliceCpu.Median() / copyCpu.Median();
      std::printf("  %-44s %6.2f", "receiver CPU per GiB, splice() / recv()", share);
      if (block == 65536) std::printf("   (goal <= 0.50: %s)", share <= 0.5 ? "met" : "NOT met");
      std::printf("\n");
    }
    Stop(copying);
    Stop(splicing);
  }
}

// The demo server application with its window, as an evaluator runs it, against the
// console engine: the same transfers, interleaved, round by round.
void WindowRates(std::uint64_t bytes, int rounds, const std::string& dir) {
  std::printf("\nThe window (cpa_s_display --window, offscreen) against cpa_s, TCP, %llu bytes:\n",
              static_cast<unsigned long long>(bytes));
  const std::string config = dir + "/config-home";
  mkdir(config.c_str(), 0700);
  mkdir((config + "/qvt").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const double mb = static_cast<double>(bytes) / 1e6;
  for (std::size_t block : {std::size_t{8192}, std::size_t{65536}}) {
    const std::uint16_t a = FreePort(SOCK_STREAM), b = FreePort(SOCK_STREAM);
    const std::uint16_t c = FreePort(SOCK_STREAM), d = FreePort(SOCK_STREAM);
    FILE* profile = std::fopen((config + "/qvt/cpa_s.ini").c_str(), "w");
    std::fprintf(profile,
                 "[Compacta Demo]\nDemoCPAPort=%u\nDemoNoCPAPort=%u\nDemoTCP=1\n"
                 "DemoReceiveBufferSize=%zu\nDemoSetSockOpt=32768\nDemoSkipRules=1\n",
                 c, d, block);
    std::fclose(profile);
    pid_t console = Start(
        {CPA_S_PATH, std::to_string(a), std::to_string(b), "TCP", std::to_string(block), "32768"});
    pid_t window = Start({CPA_S_DISPLAY_PATH, "--window"});
    if (!Serves(a) || !Serves(c)) {
      std::printf("  a server did not start\n");
      Stop(console);
      Stop(window);
      continue;
    }
    std::printf(" block size %zu:\n", block);
    // Settled (the probes of Serves shown), nothing changing on the display.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = block == 8192 ? CpuShare(window, nullptr, 5) : -1;

    Series ours, theirs;
    Pairs pairs;
    for (int round = 0; round < rounds; ++round) {
      pairs.Add(
          round, [&] { return CpaC(c, bytes, block, false); },
          [&] { return CpaC(a, bytes, block, false); }, &ours, &theirs, mb);
    }
    Row("window", ours, "MB/s");
    Row("cpa_s", theirs, "MB/s");
    pairs.Print("cpa_s_display --window / cpa_s", 0.95);

    const double busy = CpuShare(window, [&] { CpaC(c, bytes, block, false); });
    // The window's own thread: what drawing the display costs beside the engine's.
    const double drawing = CpuShare(
        window, [&] { CpaC(c, bytes, block, false); }, 0, window);
    const double console_busy = CpuShare(console, [&] { CpaC(a, bytes, block, false); });
    if (idle >= 0) {
      std::printf("  %-44s %6.2f %%   (goal < 1 %%: %s)\n", "window process idle, CPU share", idle,
                  idle < 1 ? "met" : "NOT met");
    }
    std::printf("  %-44s %6.1f %%   (cpa_s: %.1f %%)\n", "window process during a transfer", busy,
                console_busy);
    std::printf("  %-44s %6.1f %%\n", "  of it the window's own thread", drawing);
    if (block == 8192) {
      // For a minute after transfers the traces scroll once a second.
      std::printf("  %-44s %6.2f %%\n", "window process idle, traces scrolling",
                  CpuShare(window, nullptr, 5));
    }
    Stop(console);
    Stop(window);
  }
}

// Allocations of the engine, in this process, during one transfer of each size.
void Allocations() {
  std::printf("\nAllocations during one transfer (engine in this process, block 8192):\n");
  const std::uint16_t a = FreePort(SOCK_STREAM), b = FreePort(SOCK_STREAM);
  DemoFillServerArgs(a, b, true, 8192, 32768, true);
  DemoStartEngine(DemoServerArgs);
  Serves(a);
  // The name of this client is looked up once, beside its first exchange, which does
  // not wait for it; what the lookup allocates is not the transfers'.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<char> block(65536, 'x');
  for (std::uint32_t size : {1u << 20, 1u << 24, 1u << 28}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(a);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const long before = g_allocations.load();
    std::uint32_t word = htonl(size);
    send(fd, &word, 4, 0);
    for (std::uint32_t left = size; left > 0;) {
      ssize_t n = send(fd, block.data(), std::min<std::uint32_t>(left, block.size()), 0);
      if (n <= 0) break;
      left -= static_cast<std::uint32_t>(n);
    }
    std::uint32_t reply = 0;
    ReceiveAll(fd, &reply, 4);
    const long during = g_allocations.load() - before;
    close(fd);
    std::printf("  %10u bytes: %ld allocations\n", size, during);
  }
  DemoStopEngine();
}

// A compat check, with its own socket and a short time-out: true when the reply 1 came.
bool Answers(std::uint16_t port, bool udp) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval timeout{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr = Loopback(port);
  const std::uint32_t one = htonl(1);
  std::uint32_t reply = 0;
  bool ok;
  if (udp) {
    ok = sendto(fd, &one, 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 4 &&
         recv(fd, &reply, 4, 0) == 4;
  } else {
    ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         send(fd, &one, 4, MSG_NOSIGNAL) == 4 && ReceiveAll(fd, &reply, 4);
  }
  close(fd);
  return ok && reply == one;
}

// A client that breaks off an exchange with the port, or never was one.
struct BrokenClient {
  const char* name;
  bool udp;
  void (*breakOff)(std::uint16_t port);
};

void ClosedMidTransfer(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::uint32_t word = htonl(10000000);
    send(fd, &word, 4, MSG_NOSIGNAL);
    std::vector<char> data(100000, 'd');
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

void WebRequest(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
  }
  close(fd);
}

void EmptyDatagramMidTransfer(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr = Loopback(port);
  const auto to = reinterpret_cast<sockaddr*>(&addr);
  const std::uint32_t word = htonl(10000000);
  std::vector<char> data(8192, 'u');
  char ack[4];
  sendto(fd, &word, 4, 0, to, sizeof addr);
  sendto(fd, data.data(), data.size(), 0, to, sizeof addr);
  recv(fd, ack, sizeof ack, 0);
  sendto(fd, data.data(), 0, 0, to, sizeof addr);
  close(fd);
}

void WrongSizedRequest(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = Loopback(port);
  sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

// Seconds from the broken client until the port answers a compat check again, up to
// 40; each case with a server of its own (all at once, so the wait is one cap long).
void Outages(const std::string& server, const char* label) {
  static const BrokenClient kCases[] = {
      {"TCP, closed after 100 KB of 10 MB", false, ClosedMidTransfer},
      {"TCP, an HTTP request", false, WebRequest},
      {"UDP, an empty datagram in a transfer", true, EmptyDatagramMidTransfer},
      {"UDP, a request datagram of 1 byte", true, WrongSizedRequest},
  };
  constexpr double kCap = 40;
  double seconds[std::size(kCases)];
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    runs.emplace_back([&, i] {
      const BrokenClient& c = kCases[i];
      const int type = c.udp ? SOCK_DGRAM : SOCK_STREAM;
      const std::uint16_t a = FreePort(type), b = FreePort(type);
      const pid_t pid = Start(
          {server, std::to_string(a), std::to_string(b), c.udp ? "UDP" : "TCP", "8192", "32768"});
      seconds[i] = -1;
      const Clock::time_point started = Clock::now();
      while (!Answers(a, c.udp)) {
        if (Clock::now() - started > std::chrono::seconds(10)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      c.breakOff(a);
      const Clock::time_point broken = Clock::now();
      for (;;) {
        const double s = std::chrono::duration<double>(Clock::now() - broken).count();
        if (Answers(a, c.udp)) {
          seconds[i] = s;
          break;
        }
        if (s > kCap) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Stop(pid);
    });
  }
  for (std::thread& t : runs) t.join();
  std::printf("  %s:\n", label);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    if (seconds[i] < 0) {
      std::printf("    %-40s no answer within %.0f s\n", kCases[i].name, kCap);
    } else {
      std::printf("    %-40s %6.2f s\n", kCases[i].name, seconds[i]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 1ull << 30;
  std::uint64_t udpBytes = 16ull << 20;
  int rounds = 7;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--udp-bytes") == 0)
      udpBytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--baseline") == 0) g_baseline = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto runs = [&](const char* name) { return only.empty() || only == name; };
  signal(SIGPIPE, SIG_IGN);
  Product product;
  const bool haveIperf = !Output({"iperf3", "--version"}).empty();
  if (!haveIperf) std::printf("iperf3 is not installed: its pair is left out.\n");
  if (runs("tcp")) {
    for (std::size_t block : {std::size_t{8192}, std::size_t{65536}}) {
      TcpRates(bytes, block, rounds, haveIperf);
    }
  }
  if (runs("udp")) UdpRates(udpBytes, rounds);
  if (runs("zerocopy")) ZeroCopy(bytes, rounds);
  if (runs("window")) WindowRates(bytes, rounds, product.dir);
  if (runs("allocations")) Allocations();
  if (runs("outages")) {
    std::printf("\nWithout answer after a broken client (until a compat check is answered):\n");
    Outages(CPA_S_PATH, "cpa_s");
    if (!g_baseline.empty()) Outages(g_baseline, "baseline");
  }
  return 0;
}
