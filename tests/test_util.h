// Helpers shared by the tests: temporary directories, whole-file reads and a common
// vector owned by the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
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

// How often what occurs in text.
int Count(const std::string& text, const std::string& what);

// Polls done every 10 ms until it holds or within has passed; its last answer.
template <class Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Threads of this process, after any that a runtime (a sanitizer's) starts at the
// first thread creation have started; and descriptors open in it.
int ThreadCount();
int OpenDescriptorCount();
// Descriptors of this process that are pipe ends.
int OpenPipeCount();

// Lines of text split after each "\r\n"; each keeps its line end.
std::vector<std::string> SplitLines(const std::string& text);

// A system log of the test's own: a datagram socket at path that the event log is
// pointed at for the object's life.
class LogReceiver {
 public:
  explicit LogReceiver(const std::string& path);
  ~LogReceiver();
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;
  // The next entry, or "" when none comes within the time-out.
  std::string Next(int timeoutMs = 2000);

 private:
  std::string path_;
  int fd_;
};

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

// The fixture most tests of the runtime share: a product directory of the test's own
// (with logs/ and config/) and a block of the test's own, naming it, installed as the
// process's common vector.
class ScopedProduct {
 public:
  ScopedProduct();
  ScopedProduct(const ScopedProduct&) = delete;
  ScopedProduct& operator=(const ScopedProduct&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  COMMONVECTOR& cv() { return cv_.get(); }
  std::string Log() const;  // logs/qvt.log
  void ClearLog();

 private:
  TempDir dir_;
  ScopedCommonVector cv_;
};

}  // namespace qvt::test

namespace qvt::test {

// Lines from a descriptor someone writes to (a pipe), read with a time-out.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without the line end, or "" after the time-out or at the end.
  std::string Next(int timeoutMs = 5000);
  // The rest, up to the end or the time-out.
  std::string Rest(int timeoutMs = 10000);

 private:
  int fd_;
  std::string buffered_;
};

// The standard descriptors a Child starts with: pipes of the test's for input and
// output, the test's own standard error; each may be closed instead, as "<&-" or ">&-"
// would leave it, and standard error may go into the output pipe.
struct ChildStreams {
  bool input = true;
  bool output = true;
  bool error = true;
  bool errorToOutput = false;
};

// A program started by a test, with pipes to its standard input and output; killed
// and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const ChildStreams& streams = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output without the line end, or "" after the time-out.
  std::string ReadLine(int timeoutMs = 5000);
  // The rest of its output, up to its end or the time-out.
  std::string ReadToEnd(int timeoutMs = 10000);
  bool Write(const std::string& text);
  void CloseInput();
  // The exit status, or -1 if it has not ended within the time-out (or was killed).
  int Wait(int timeoutMs = 5000);
  void Kill(int signal);
  int pid() const { return pid_; }
  // The test's end of the output pipe.
  int output() const { return out_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  LineReader lines_{-1};
  bool reaped_ = false;
};

// A program run with a terminal of its own (a pseudo-terminal) as its standard input,
// output and error, as a user at a terminal runs it from a shell: what reached the
// terminal until the program and every process it started had closed it (line ends as
// the terminal writes them, "\r\n"), and the exit status (128 and the signal for a
// signal; -1 when it did not end within the time-out).
struct TerminalRun {
  std::string output;
  int status = -1;
};
TerminalRun RunAtTerminal(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}, int timeoutMs = 10000);

// A port that is free for TCP and UDP on every address at the moment, below the range
// the system takes the local ports of outgoing connections from (so that no client of
// another test takes it meanwhile), and in the product port's range (1025 to 32000).
std::uint16_t FreePort();

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string saved_;
  bool had_;
};

// A stand-in message program on PATH for the object's life: what the product shows
// the user is appended, as "type|text" lines, to a file the test reads.
class ShownMessages {
 public:
  ShownMessages();
  ShownMessages(const ShownMessages&) = delete;
  ShownMessages& operator=(const ShownMessages&) = delete;
  // The lines (sorted) once n have arrived, or what arrived within the time-out.
  std::vector<std::string> Wait(std::size_t n,
                                std::chrono::milliseconds within = std::chrono::seconds(5));

 private:
  TempDir bin_;
  ScopedEnv path_;
  ScopedEnv shown_;
};

}  // namespace qvt::test
