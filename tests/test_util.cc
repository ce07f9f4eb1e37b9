/*
 * Helpers for process-level tests. They provide scratch directories, file and string utilities,
 * and counts of threads, descriptors and pipes taken from /proc. Scoped objects set and later
 * restore environment variables, the system log path and the global common vector. Child forks a
 * program with its standard streams wired to pipes and reads its output through a LineReader,
 * while RunAtTerminal runs one under a pseudo-terminal instead. A global gtest environment,
 * registered during static initialisation, fixes the time zone and points state, runtime and
 * registry paths into one temporary directory for the whole run.
 */
#include "tests/test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "diag/eventlog.h"
#include "product/start.h"

namespace qvt::test {

// Uses $TMPDIR, or /tmp when it is unset or empty. mkdtemp rewrites the six X's in place, so the
// pattern's buffer must be writable, and the binary aborts if no directory can be made.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qvt-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; the whole tree goes, including
  // whatever tests left in it.
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& contents, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  // chmod runs after writing, so the mode holds even for a file that already existed and is
  // unaffected by the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

namespace {
int Entries(const char* path) {
  int count = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    // Skips names starting with a dot, which drops "." and "..". An unopenable directory gives -1.
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}
}  // namespace

int ThreadCount() {
  std::thread([] {}).join();
  // Each entry under /proc/self/task is one thread of this process.
  return Entries("/proc/self/task");
}

int OpenDescriptorCount() { return Entries("/proc/self/fd") - 1; }  // less the listing's own

int OpenPipeCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // Pipe descriptors link to targets of the form "pipe:[inode]", and rfind at 0 is a prefix
    // test. Links that vanish or cannot be read are skipped.
    if (!error && target.string().rfind("pipe:", 0) == 0) ++count;
  }
  return count;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Lines end only at CRLF and keep it; a lone "\n" does not split, and a tail without CRLF is the
  // last line. "a\r\nb" gives "a\r\n" and "b", and empty text gives none.
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    end = end == std::string::npos ? text.size() : end + 2;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Relies on bin_ being built first. Its directory goes at the head of PATH so a lookup of qvtmsg
// finds the script written below, and QVT_TEST_SHOWN names the file the script appends to.
ShownMessages::ShownMessages()
    : path_("PATH", bin_.path() + ":" + std::getenv("PATH")),
      shown_("QVT_TEST_SHOWN", bin_ / "shown") {
  // Each call of the script appends one "first|second" line made from its first two arguments.
  WriteFile(bin_ / "qvtmsg", "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"$QVT_TEST_SHOWN\"\n",
            0755);
}

std::vector<std::string> ShownMessages::Wait(std::size_t n, std::chrono::milliseconds within) {
  std::vector<std::string> lines;
  // The check re-reads the whole file each time and ignores a last line lacking its newline. The
  // lines are sorted so tests need not depend on the order messages arrived.
  Eventually(
      [&] {
        lines.clear();
        const std::string text = ReadFile(bin_ / "shown");
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
          lines.push_back(text.substr(at, end - at));
        }
        return lines.size() >= n;
      },
      within);
  std::sort(lines.begin(), lines.end());
  return lines;
}

LogReceiver::LogReceiver(const std::string& path) : path_(path) {
  // A datagram socket bound at path receives what the product would send to the system log, once
  // SetSystemLogPath points there. The path is cut to fit sun_path, and the zeroed addr supplies
  // the terminator.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SetSystemLogPath(path.c_str());
}

LogReceiver::~LogReceiver() {
  // The default path is restored before closing; the unlink lets the same path be bound again.
  SetSystemLogPath("/dev/log");
  close(fd_);
  unlink(path_.c_str());
}

std::string LogReceiver::Next(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // Timeouts and errors both give an empty string. recv on a datagram socket drops any part of a
  // message past the 1024-byte buffer.
  if (poll(&p, 1, timeoutMs) != 1) return "";
  char buf[1024];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

ScopedCommonVector::ScopedCommonVector(const std::string& marlinPath) {
  // The vector is zeroed, then given eye-catchers at both ends. OSInfo packs the OS family above
  // bit 10 with 6 in the low bits.
  std::memset(&cv_, 0, sizeof cv_);
  std::memcpy(cv_.Eye, kCommonVectorEye, 4);
  std::memcpy(cv_.Trailer, kCommonVectorEye, 4);
  cv_.VersInfo = kCommonVectorVersion;
  cv_.OSInfo = static_cast<std::uint16_t>(kOsFamilyLinux << 10 | 6);
  cv_.EyeCatchers = 1;
  cv_.TraceLevel = 1;
  cv_.DumpLevel = 1;
  cv_.TraceRecords = 250;
  std::strncpy(cv_.MarlinPath, marlinPath.c_str(), sizeof cv_.MarlinPath - 1);
  // The object must outlive every reader of the global; the destructor clears it again.
  pCommonVector = &cv_;
}

ScopedCommonVector::~ScopedCommonVector() { pCommonVector = nullptr; }

namespace {
std::string MadeProductDirectory(const TempDir& dir) {
  mkdir((dir / "logs").c_str(), 0700);
  mkdir((dir / "config").c_str(), 0700);
  // The returned directory path keeps a trailing slash.
  return dir.path() + "/";
}
}  // namespace

// Uses dir_ while cv_ is built, so it relies on dir_ being initialised first.
ScopedProduct::ScopedProduct() : cv_(MadeProductDirectory(dir_)) {}

std::string ScopedProduct::Log() const { return ReadFile(dir_ / "logs/qvt.log"); }

// Removing the log lets the next Log call see only new output.
void ScopedProduct::ClearLog() { unlink((dir_ / "logs/qvt.log").c_str()); }

namespace {

// In a child after fork(): the program with env added to the environment.
[[noreturn]] void Exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // putenv keeps the pointers themselves, which stay valid because the process execs at once.
  // execv does not search PATH, so argv[0] must be a path, and 127 reports an exec failure as
  // shells do.
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const ChildStreams& streams) {
  int in[2], out[2];
  // O_CLOEXEC keeps the raw pipe ends out of the program; only the dup2 copies, which drop that
  // flag, survive exec. A stream not asked for is closed in the child; error alone leaves stderr
  // inherited.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    if (streams.input) {
      dup2(in[0], 0);
    } else {
      close(0);
    }
    if (streams.output) {
      dup2(out[1], 1);
    } else {
      close(1);
    }
    if (streams.errorToOutput) {
      dup2(out[1], 2);
    } else if (!streams.error) {
      close(2);
    }
    Exec(argv, env);
  }
  close(in[0]);
  // Closing the parent's copy of the write end lets reads see end of file once the child exits.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  lines_ = LineReader(out_);
}

Child::~Child() {
  // Closing input first lets a child reading stdin finish. An unreaped child is killed and waited
  // for so no zombie remains.
  CloseInput();
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string LineReader::Next(int timeoutMs) {
  // One deadline covers the whole call. Partial data stays buffered for the next call, and
  // timeout, end of file or a read error all return "", which looks like an empty line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
    char chunk[512];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Child::ReadLine(int timeoutMs) { return lines_.Next(timeoutMs); }

std::string LineReader::Rest(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string text = std::move(buffered_);
  // clear() is needed because a moved-from string is only left valid, not necessarily empty.
  buffered_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return text;
    char chunk[512];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Child::ReadToEnd(int timeoutMs) { return lines_.Rest(timeoutMs); }

bool Child::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may be partial, so the loop continues from where it stopped; any error returns false.
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  // Setting -1 makes repeated calls, including the destructor's, do nothing.
  in_ = -1;
}

int Child::Wait(int timeoutMs) {
  // Checks every 10 ms, so a timeoutMs of 100 means 11 checks. Death by signal or a timeout both
  // return -1.
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Child::Kill(int signal) { kill(pid_, signal); }

TerminalRun RunAtTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeoutMs) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) close(master);
    return run;
  }
  const std::string terminal = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    // As a shell would: the session's leader, whose controlling terminal is the one it
    // opens first, outlives the program and everything it started, so that none of them
    // is hung up when the program ends. It ends with the program's status (128 and the
    // signal for one that a signal ended).
    setsid();
    // Orphaned descendants are reparented to this leader, so the wait loop below collects them all
    // before it exits.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int fd = open(terminal.c_str(), O_RDWR);
    if (fd < 0) _exit(127);
    const pid_t program = fork();
    if (program == 0) {
      for (int standard : {0, 1, 2}) dup2(fd, standard);
      if (fd > 2) close(fd);
      Exec(argv, env);
    }
    close(fd);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    // wait fails with ECHILD once no children remain, which ends the loop.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    // A program killed by SIGKILL becomes 128 + 9 = 137 here, so run.status is -1 only if the
    // leader itself died by a signal.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Read until the last holder of the terminal has closed it (EIO).
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[512];
    const ssize_t n = read(master, chunk, sizeof chunk);
    // Once every slave descriptor is closed, reading the master fails with EIO, which ends the
    // loop.
    if (n <= 0) break;
    run.output.append(chunk, static_cast<std::size_t>(n));
  }
  close(master);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // The wait shares the read's deadline; on overrun the leader is killed and reaped, and status
    // keeps its default.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return run;
}

std::uint16_t FreePort() {
  // Seeding from the pid gives parallel test processes different sequences of candidates in
  // 20000–31999.
  static std::mt19937 random(static_cast<unsigned>(getpid()) * 7919u);
  // A port handed out once stays with its caller: two ports asked for in a row
  // (a demo pair) must differ even while neither is bound yet.
  static std::set<std::uint16_t> given;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
    if (!given.insert(port).second) continue;
    bool free = true;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      // A port counts as free only if both TCP and UDP can bind it on any address. The sockets are
      // closed again, so it is only likely to still be free when used.
      free = free && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
    }
    if (free) return port;
  }
  std::abort();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The previous value is saved so the destructor can restore it, or unset the variable if it was
  // absent.
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) saved_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

namespace {

// Every test runs in UTC, with logs that lack a product directory and registry reads
// kept inside a directory of the run's own, and reports going where the product's
// programs send them.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    UseProductReporting();
    dir_ = std::make_unique<TempDir>();
    // tzset makes later time conversions follow TZ=UTC right away.
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("XDG_STATE_HOME", (*dir_ / "state").c_str(), 1);
    setenv("QVT_RUNTIME_DIR", (*dir_ / "run").c_str(), 1);
    setenv("QVT_REGISTRY", (*dir_ / "registry.ini").c_str(), 1);
    // A registry file with one section whose Options is 0.
    WriteFile(*dir_ / "registry.ini",
              "[SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters]\n"
              "Options=0\n");
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// Registered during static initialisation; gtest takes ownership of the object and calls SetUp
// before any test.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
}  // namespace qvt::test
