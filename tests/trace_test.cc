/*
 * Tests of the trace log and of the system-log reports that errors also make, checked by what they
 * leave behind. Each test gets a product directory of its own from ScopedProduct, whose common
 * vector supplies the trace level, the filters and the log's place. SetUp pins the trace clock to
 * kNow, so every header's time field is kTime. Lines are compared byte for byte with logs/qvt.log,
 * system-log entries are read from a LogReceiver socket, and the registry file and message program
 * are chosen through environment variables. TearDown undoes the clock, the event source and the
 * system log path, so the next test starts without them.
 */
#include "diag/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diag/eventlog.h"
#include "product/registry.h"
#include "product/report.h"
#include "tests/test_util.h"

// Names this file's module: traces made here through QVT_TRACE and QVT_DUMP carry "ttest" as the
// first field of their header, as Header("ttest", line, ...) expects.
QVT_TRACE_MODULE("ttest");

// Runs a report and notes the source line it was made on, however the code is laid out.
#define AT_LINE(var, ...)   \
  const int var = __LINE__; \
  __VA_ARGS__

namespace {

using qvt::test::LogReceiver;
using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::ScopedProduct;
using qvt::test::SplitLines;
using qvt::test::TempDir;
using qvt::test::WriteFile;

constexpr long long kNow = 1700000000;  // 14 Nov 2023 22:13:20 UTC
// The header's time field for kNow under the fixture's clock; a running clock would make each
// expected line depend on when the test runs.
constexpr char kTime[] = "14 22:13:20";

// The process id in decimal, as the header shows it while a common vector is installed.
std::string Pid() { return std::to_string(getpid()); }

// product_ is built before SetUp runs and goes after TearDown, so every test traces into a product
// directory and common vector of its own.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every trace in a test sees the same time, so whole lines can be compared.
    qvt::SetTraceClock([] { return kNow; });
  }
  void TearDown() override {
    qvt::SetTraceClock(nullptr);
    qvt::DeregisterEventSource();
    qvt::SetSystemLogPath("/dev/log");
  }

  COMMONVECTOR& cv() { return product_.cv(); }
  std::string Log() { return product_.Log(); }
  std::vector<std::string> LogLines() { return SplitLines(Log()); }

  // Builds the header that begins each trace line: module, source line, process id, program base
  // name, level and time, e.g. "cutil,1617(4242,prog):0[14 22:13:20] ".
  static std::string Header(const char* module, int line, int level, const char* time = kTime) {
    return std::string(module) + "," + std::to_string(line) + "(" + Pid() + "," +
           qvt::ProgramBaseName() + "):" + std::to_string(level) + "[" + time + "] ";
  }
  // Calls the function under the macros directly, after fixing the site it reports, so the message
  // goes in unformatted and the header reads "cutil,1617"; type chooses the severity word and id,
  // and level is compared with the trace level.
  static void Trace(const char* message, int type, int level) {
    qvt::SetTraceSite("cutil", 1617);
    QVT_Trace(message, type, level);
  }

  ScopedProduct product_;
};

TEST_F(TraceTest, TraceLineLayout) {
  // AT_LINE puts __LINE__ and the trace on one source line, so the expected header names the line
  // the macro stands on however the code is wrapped.
  AT_LINE(line, QVT_TRACE(1, "hello %d %s", 5, "there"));
  EXPECT_EQ(Log(), Header("ttest", line, 1) + "hello 5 there\r\n");
  // Tracing also records the tracing process in the common vector's LastProcess.
  EXPECT_EQ(cv().LastProcess, static_cast<std::uint32_t>(getpid()));
}

TEST_F(TraceTest, SeverityWordsAndIdentifiers) {
  struct Case {
    int type;
    const char* message;
    std::string expected;
  };
  // Level 0 is within the vector's TraceLevel of 1, so every case is written.
  const std::string h = Header("cutil", 1617, 0);
  // A message not beginning with "QVT_" gets QVT_<letter>_9999 after the severity word; the test
  // is case-sensitive, so "qvt_E_0001" still gets one. Trace lines get no word or id, and dump
  // lines neither header nor id.
  const Case cases[] = {
      {QVT_LOG_ERROR, "no id", "ERROR: " + h + "QVT_E_9999 no id\r\n"},
      {QVT_LOG_WARNING, "no id", "WARNING: " + h + "QVT_W_9999 no id\r\n"},
      {QVT_LOG_INFO, "no id", "INFO: " + h + "QVT_I_9999 no id\r\n"},
      {QVT_LOG_SECURITY, "no id", "SECURITY: " + h + "QVT_S_9999 no id\r\n"},
      {QVT_LOG_ERROR, "QVT_E_0035 Invalid", "ERROR: " + h + "QVT_E_0035 Invalid\r\n"},
      {QVT_LOG_WARNING, "QVT_whatever", "WARNING: " + h + "QVT_whatever\r\n"},
      {QVT_LOG_ERROR, "qvt_E_0001 lower", "ERROR: " + h + "QVT_E_9999 qvt_E_0001 lower\r\n"},
      {QVT_LOG_TRACE, "plain", h + "plain\r\n"},
      {QVT_LOG_DUMP, "raw text", "raw text\r\n"},
  };
  for (const Case& c : cases) {
    // Removing the log before each case leaves Log() holding that case's line alone.
    unlink((product_ / "logs/qvt.log").c_str());
    Trace(c.message, c.type, 0);
    EXPECT_EQ(Log(), c.expected) << c.type << " " << c.message;
  }
}

TEST_F(TraceTest, LongLinesAreCutWithAStar) {
  struct Case {
    std::size_t messageChars;
    std::string expected;
  };
  const std::string m(300, 'm');
  // 172 message characters is the most a dump line keeps whole; 173 or more give the same 172 and
  // a '*' after them.
  const Case cases[] = {
      // Dump lines are the message alone: 172 characters and CR LF make 174.
      {172, m.substr(0, 172) + "\r\n"},
      {173, m.substr(0, 172) + "*\r\n"},
      {300, m.substr(0, 172) + "*\r\n"},
  };
  for (const Case& c : cases) {
    unlink((product_ / "logs/qvt.log").c_str());
    Trace(m.substr(0, c.messageChars).c_str(), QVT_LOG_DUMP, 0);
    EXPECT_EQ(Log(), c.expected) << c.messageChars;
  }

  // A message of 300 characters keeps its first 175; the line is cut at 172.
  std::string numbered;
  // Digits 0 to 9 over and over, so a cut one place off shows as a different last digit.
  for (int i = 0; numbered.size() < 300; ++i) numbered += std::to_string(i % 10);
  unlink((product_ / "logs/qvt.log").c_str());
  Trace(numbered.c_str(), QVT_LOG_ERROR, 0);
  std::string whole = "ERROR: " + Header("cutil", 1617, 0) + "QVT_E_9999 " + numbered;
  EXPECT_EQ(Log(), whole.substr(0, 172) + "*\r\n");
}

TEST_F(TraceTest, TimeFieldWithoutAClock) {
  // A clock that answers 0 makes the time field read "None".
  qvt::SetTraceClock([] { return 0LL; });
  Trace("t", QVT_LOG_TRACE, 0);
  EXPECT_EQ(Log(), Header("cutil", 1617, 0, "None") + "t\r\n");
}

int g_evaluations;
// Counts its calls, to show whether the macro evaluated its arguments at all.
int Counted() { return ++g_evaluations; }

TEST_F(TraceTest, LevelTestEvaluatesNothingUnwanted) {
  cv().TraceLevel = 2;
  g_evaluations = 0;
  // Level 3 is above TraceLevel 2: the level is tested before the arguments are evaluated, so
  // Counted never runs and nothing is written.
  QVT_TRACE(3, "%d", Counted());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_EQ(Log(), "");
  QVT_TRACE(2, "%d", Counted());
  EXPECT_EQ(g_evaluations, 1);
  EXPECT_EQ(LogLines().size(), 1u);
}

// With no common vector there is no trace level or product directory: levels 0 and 1 go to
// $XDG_STATE_HOME/qvt/qvt.log, level 2 is dropped, and the directory is made with mode 0700.
TEST_F(TraceTest, WithoutCommonVectorLevelsUpToOneGoToTheUsersOwnDirectory) {
  TempDir state;
  {
    ScopedEnv stateHome("XDG_STATE_HOME", state.path());
    pCommonVector = nullptr;
    QVT_TRACE(0, "zero");
    QVT_TRACE(1, "one");
    QVT_TRACE(2, "two");
  }

  // The file is read after stateHome has gone; its path came from state, not from the environment.
  std::vector<std::string> lines = SplitLines(ReadFile(state / "qvt/qvt.log"));
  ASSERT_EQ(lines.size(), 2u);
  // Without a common vector the process id is hexadecimal.
  EXPECT_NE(lines[0].find(":0["), std::string::npos);
  EXPECT_NE(lines[0].find("(0x"), std::string::npos);
  EXPECT_NE(lines[1].find("one\r\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((state / "qvt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A fallback directory made in advance by another user, or one that others may write,
// would receive this user's log: nothing is written there, and standard error says so
// once.
TEST_F(TraceTest, FallbackDirectoryMustBeTheUsersOwn) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"open to others", geteuid(), 0777},
      {"open to the group", geteuid(), 0770},
      {"another user's", 65534, 0700},
  };
  for (const Case& c : cases) {
    // Only root can give the directory to another user; other runs skip that case.
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only root can give it away
    TempDir state;
    ScopedEnv stateHome("XDG_STATE_HOME", state.path());
    // Made 0700 and then set with chmod, because mkdir's mode is cut by the umask and 0777 or 0770
    // would not survive it.
    ASSERT_EQ(mkdir((state / "qvt").c_str(), 0700), 0);
    ASSERT_EQ(chmod((state / "qvt").c_str(), c.mode), 0);
    ASSERT_EQ(chown((state / "qvt").c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    // Cleared in each round, so the trace takes the fallback directory.
    pCommonVector = nullptr;
    ::testing::internal::CaptureStderr();
    QVT_TRACE(0, "one");
    QVT_TRACE(0, "two");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(qvt::test::FileExists(state / "qvt/qvt.log")) << c.name;
    // Two traces, at most one warning: the complaint is made once, not once per line.
    EXPECT_LE(qvt::test::Count(said, "not logging to " + state.path() + "/qvt"), 1) << c.name;
  }
  // Its own directory, closed to others, is used.
  TempDir state;
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  QVT_TRACE(0, "kept");
  EXPECT_NE(ReadFile(state / "qvt/qvt.log").find("kept"), std::string::npos);
}

// A pipe put where the log should be (by a user who may write to logs/) never holds
// up the program that traces.
TEST_F(TraceTest, APipeInPlaceOfTheLogHoldsUpNobody) {
  ASSERT_EQ(mkfifo((product_ / "logs/qvt.log").c_str(), 0600), 0);
  // A blocking open of a FIFO for writing waits for a reader; the trace gets 2 seconds to finish
  // without one.
  auto traced = std::async(std::launch::async, [] { QVT_TRACE(0, "into a pipe"); });
  const bool done = traced.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!done) {
    // Lets the old behaviour end: a reader opens the pipe, and the trace goes through.
    const int reader = open((product_ / "logs/qvt.log").c_str(), O_RDONLY | O_NONBLOCK);
    traced.wait();
    close(reader);
  }
  EXPECT_TRUE(done);
}

TEST_F(TraceTest, EmptyProductDirectoryUsesTheFallback) {
  TempDir state;
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  // An empty MarlinPath counts as no product directory.
  cv().MarlinPath[0] = '\0';
  Trace("fallback", QVT_LOG_TRACE, 0);
  EXPECT_EQ(ReadFile(state / "qvt/qvt.log"), Header("cutil", 1617, 0) + "fallback\r\n");
}

TEST_F(TraceTest, ProcessAndProgramFilters) {
  struct Case {
    std::uint32_t tracePid;
    std::string traceProgram;
    bool levelOneWritten;
  };
  // The program filter is compared without regard to case, so the upper-case name still matches.
  std::string upper = qvt::ProgramBaseName();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // TracePID 0 and an empty TraceProgram filter nothing; a different pid or program suppresses
  // level-1 traces and dumps, while level 0 and errors are written in every case here.
  const Case cases[] = {
      {0, "", true},
      {static_cast<std::uint32_t>(getpid()), "", true},
      {static_cast<std::uint32_t>(getpid()) + 1, "", false},
      {0, "otherprog", false},
      {0, upper, true},
  };
  for (const Case& c : cases) {
    unlink((product_ / "logs/qvt.log").c_str());
    cv().TracePID = c.tracePid;
    // Zeroed first, and strncpy given one byte less, so the name stays NUL-terminated however long
    // it is.
    std::memset(cv().TraceProgram, 0, sizeof cv().TraceProgram);
    std::strncpy(cv().TraceProgram, c.traceProgram.c_str(), sizeof cv().TraceProgram - 1);
    Trace("level one", QVT_LOG_TRACE, 1);
    Trace("dump line", QVT_LOG_DUMP, 1);
    Trace("level zero", QVT_LOG_TRACE, 0);
    Trace("an error", QVT_LOG_ERROR, 0);
    std::string log = Log();
    SCOPED_TRACE(std::to_string(c.tracePid) + " " + c.traceProgram);
    EXPECT_EQ(log.find("level one") != std::string::npos, c.levelOneWritten);
    EXPECT_EQ(log.find("dump line") != std::string::npos, c.levelOneWritten);
    EXPECT_NE(log.find("level zero"), std::string::npos);
    EXPECT_NE(log.find("an error"), std::string::npos);
  }
}

TEST_F(TraceTest, CallersErrnoSurvives) {
  // The trace function, the trace macro and the dump each leave errno as the caller set it.
  errno = EHOSTUNREACH;
  Trace("written", QVT_LOG_ERROR, 0);
  EXPECT_EQ(errno, EHOSTUNREACH);
  QVT_TRACE(1, "macro %d", 1);
  EXPECT_EQ(errno, EHOSTUNREACH);
  QVT_DUMP(1, "abc", 3);
  EXPECT_EQ(errno, EHOSTUNREACH);
  unlink((product_ / "logs/qvt.log").c_str());
  // With logs/ gone the write fails, and the caller's ENOSPC still comes back.
  rmdir((product_ / "logs").c_str());
  errno = ENOSPC;
  Trace("cannot be written", QVT_LOG_ERROR, 0);
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(TraceTest, MissingLogsDirectoryDropsTheLineAndTheEvent) {
  // LogReceiver points the event log at this socket; RegisterEventSource must succeed before any
  // error reaches it.
  LogReceiver receiver(product_ / "log.sock");
  ASSERT_TRUE(qvt::RegisterEventSource());
  unlink((product_ / "logs/qvt.log").c_str());
  rmdir((product_ / "logs").c_str());
  Trace("lost", QVT_LOG_ERROR, 0);
  // The trace does not recreate logs/, and the event report is dropped with the line: nothing
  // arrives within 200 ms.
  EXPECT_FALSE(qvt::test::FileExists(product_ / "logs"));
  EXPECT_EQ(receiver.Next(200), "");
}

TEST_F(TraceTest, SystemLogGetsTheFourSeverities) {
  LogReceiver receiver(product_ / "log.sock");
  ASSERT_TRUE(qvt::RegisterEventSource());
  struct Case {
    int type;
    const char* message;
    std::string entry;
  };
  const std::string tag = " Cloaker-Compacta[" + Pid() + "]: ";
  // Each priority is facility times 8 plus severity: errors, warnings and infos use facility 1
  // with severities 3, 4 and 6 (11, 12, 14); security uses facility 4 with severity 5 (37).
  const Case cases[] = {
      {QVT_LOG_ERROR, "disk gone", "<11>" + tag + "QVT_E_9999 disk gone"},
      {QVT_LOG_WARNING, "QVT_W_0008 careful", "<12>" + tag + "QVT_W_0008 careful"},
      {QVT_LOG_INFO, "note", "<14>" + tag + "QVT_I_9999 note"},
      {QVT_LOG_SECURITY, "login", "<37>" + tag + "QVT_S_9999 login"},
  };
  // The timestamp between priority and tag is matched by shape only and left out of the
  // comparison, which is of what surrounds it.
  const std::regex stamp("^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8}( .*)$");
  for (const Case& c : cases) {
    Trace(c.message, c.type, 0);
    std::string entry = receiver.Next();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entry, m, stamp)) << entry;
    EXPECT_EQ(m[1].str() + m[2].str(), c.entry);
  }
  // Plain trace lines never go to the system log.
  Trace("trace lines stay out", QVT_LOG_TRACE, 0);
  EXPECT_EQ(receiver.Next(200), "");
}

TEST_F(TraceTest, SystemLogOnlyWhereTheFamilyHasOne) {
  LogReceiver receiver(product_ / "log.sock");
  ASSERT_TRUE(qvt::RegisterEventSource());
  // The family sits in OSInfo from bit 10 up; the low bits differ between the two cases.
  cv().OSInfo = kOsFamilyWin95 << 10 | 1;
  Trace("not sent", QVT_LOG_ERROR, 0);
  EXPECT_EQ(receiver.Next(200), "");
  cv().OSInfo = kOsFamilyWinNT << 10 | 2;
  Trace("sent", QVT_LOG_ERROR, 0);
  EXPECT_NE(receiver.Next().find("QVT_E_9999 sent"), std::string::npos);
}

TEST_F(TraceTest, FailedEventReportIsTraced) {
  {
    LogReceiver receiver(product_ / "log.sock");
    ASSERT_TRUE(qvt::RegisterEventSource());
  }  // the log goes away
  // Sending to the vanished socket fails, and the trace writes a line under module "ctrace" about
  // it before the error's own line.
  Trace("unheard", QVT_LOG_ERROR, 0);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ReportEvent call failed "), std::string::npos);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(lines[0].rfind("ctrace,", 0), 0u);
  EXPECT_NE(lines[1].find("QVT_E_9999 unheard"), std::string::npos);
}

// An error's report reads the registry file and may start the message program. That
// happens outside the trace lock: a registry file that is slow to read (here a pipe
// nobody writes yet) holds up no other thread's trace.
TEST_F(TraceTest, SlowRegistryReadHoldsUpNoOtherTrace) {
  const std::string fifo = product_ / "registry.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qvt::test::ScopedEnv registry("QVT_REGISTRY", fifo);
  // Opening the FIFO for reading blocks the reporter until some writer opens it.
  std::thread reporter([] { QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0002 while the registry is slow"); });
  int writer = -1;
  // Opens once the report has begun to read the registry.
  EXPECT_TRUE(qvt::test::Eventually([&] {
    // A nonblocking open for writing fails while no reader has the FIFO open, so success shows the
    // reporter has reached its registry read.
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  // This trace must finish within 2 seconds while the reporter is still held.
  auto other = std::async(std::launch::async, [] { QVT_TRACE(0, "meanwhile"); });
  const bool traced = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  const std::string text = std::string("[") + qvt::kDriverParametersKey + "]\nOptions=0\n";
  // A valid section with Options=0 lets the reporter go on, and shows nothing to the user.
  if (writer >= 0) {
    EXPECT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(writer);
  }
  reporter.join();
  other.wait();
  EXPECT_TRUE(traced);
  EXPECT_EQ(qvt::test::Count(Log(), "QVT_E_0002 while the registry is slow"), 1);
  EXPECT_EQ(qvt::test::Count(Log(), "] meanwhile\r\n"), 1);
}

TEST_F(TraceTest, RegistryOptionsShowErrorsToTheUser) {
  // A stand-in message program on PATH records what it was given, in its working
  // directory.
  TempDir bin;
  // The script writes shown.tmp and then renames it, so the test never reads a half-written file;
  // it runs in the product directory, where shown appears.
  WriteFile(bin / "qvtmsg",
            "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > shown.tmp\nmv shown.tmp shown\n", 0755);
  ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  ScopedEnv registry("QVT_REGISTRY", product_ / "registry.ini");
  WriteFile(product_ / "registry.ini",
            std::string("[") + qvt::kDriverParametersKey + "]\nOptions=0x4\n");

  // Shell characters in the message: were it ever run through a shell, pwned would appear in the
  // working directory; the checks below show the text arrived unchanged as the second argument.
  Trace("QVT_E_0002 $(touch pwned); `id` 'q' \"d\"", QVT_LOG_ERROR, 0);
  const std::string shown = product_ / "shown";
  EXPECT_TRUE(qvt::test::Eventually([&] { return qvt::test::FileExists(shown); }));
  EXPECT_EQ(ReadFile(shown), "1|QVT_E_0002 $(touch pwned); `id` 'q' \"d\"");
  EXPECT_FALSE(qvt::test::FileExists(product_ / "pwned"));

  // Without bit 2 nothing is shown.
  unlink(shown.c_str());
  // Options=3 sets bits 0 and 1 but not bit 2.
  WriteFile(product_ / "registry.ini",
            std::string("[") + qvt::kDriverParametersKey + "]\nOptions=3\n");
  Trace("QVT_E_0002 quiet", QVT_LOG_ERROR, 0);
  // A shown message would be there well within this time; none may come.
  EXPECT_FALSE(qvt::test::Eventually([&] { return qvt::test::FileExists(shown); },
                                     std::chrono::milliseconds(300)));
}

TEST_F(TraceTest, RegistryReadFailuresAreTraced) {
  const std::string path = product_ / "registry.ini";
  ScopedEnv registry("QVT_REGISTRY", path);
  const std::string key = qvt::kDriverParametersKey;
  struct Case {
    const char* name;
    std::string contents;  // "" : no file
    std::uint32_t expected;
    std::string traced;
  };
  // Each failure returns the default 7 and traces the failing call with the key, the value name
  // and two numbers; "Options = 0x1F" shows spaces around '=' and a 0x prefix are accepted, giving
  // 31.
  const Case cases[] = {
      {"no file", "", 7, "Invalid RegOpenKey " + key + " Options 2 2"},
      {"no key", "[Other]\nOptions=1\n", 7, "Invalid RegOpenKey " + key + " Options 2 0"},
      {"no value", "[" + key + "]\nOther=1\n", 7,
       "Invalid RegQueryValueEx " + key + " Options 2 0"},
      {"not a number", "[" + key + "]\nOptions=lots\n", 7,
       "Invalid RegQueryValueEx " + key + " Options 22 0"},
      {"decimal", "[" + key + "]\nOptions=12\n", 12, ""},
      {"hexadecimal", "[" + key + "]\nOptions = 0x1F\n", 31, ""},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    unlink((product_ / "logs/qvt.log").c_str());
    if (!c.contents.empty()) WriteFile(path, c.contents);
    EXPECT_EQ(QVT_ReadRegDword(QVT_REG_LOCAL_MACHINE, key.c_str(), "Options", 7), c.expected)
        << c.name;
    std::string log = Log();
    // A successful read traces nothing.
    if (c.traced.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.traced + "\r\n"), std::string::npos) << c.name << ": " << log;
    }
  }
}

// Four threads of 200 lines each must leave 800 whole lines.
TEST_F(TraceTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) QVT_TRACE(1, "thread %d line %d", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Each line must match from module to CR LF; text of another line cut into it would fail the
  // match or change the count.
  const std::regex shape("^ttest,[0-9]+\\([0-9]+,[^)]+\\):1\\[" + std::string(kTime) +
                         "\\] thread [0-3] line [0-9]+\r\n$");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

class DumpTest : public TraceTest {
 protected:
  // The dump lines of the log, without the separator and messages.
  std::vector<std::string> DumpLines() {
    std::vector<std::string> dumps;
    for (const std::string& line : LogLines()) {
      // Dump rows begin with the address's 8 hex digits, so their arrow starts at index 8; header
      // and message lines have none there.
      if (line.find("  ->  ") == 8) dumps.push_back(line);
    }
    return dumps;
  }
  // The pointer's value cut to an unsigned and printed as 8 hex digits, as the dump's address
  // column shows it.
  static std::string Address(const void* p) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
  }
};

TEST_F(DumpTest, TwentyBytes) {
  unsigned char data[20];
  const char text[] = "ABCDEFGHIJKLMNOPQRS";
  std::memcpy(data, text, 20);  // the last byte is the NUL
  AT_LINE(line, QVT_DUMP(1, data, 20));
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  // The first line is the header with a separator; the rows follow it.
  EXPECT_EQ(lines[0],
            Header("ttest", line, 1) + "---------------------------------------------------\r\n");
  EXPECT_EQ(
      lines[1],
      Address(data) + "  ->  41424344   45464748   494a4b4c   4d4e4f50      ABCDEFGHIJKLMNOP\r\n");
  // The last 4 bytes make a short row: missing groups are dots, and the text column holds only the
  // bytes present.
  EXPECT_EQ(lines[2],
            Address(data + 16) + "  ->  51525300   ........   ........   ........      QRS.\r\n");
  // A full row is 77 characters before its CR LF.
  EXPECT_EQ(lines[1].size(), 77u + 2);
}

TEST_F(DumpTest, PrintableCharacters) {
  const unsigned char data[16] = {0x20, 0x21, 0x22, 0x23, 0x7D, 0x7E, 0x7F, 0x80,
                                  0xFF, 0x00, 0x0A, 0x41, 0x7A, 0x30, 0x25, 0x23};
  QVT_DUMP(0, data, 16);
  std::vector<std::string> dumps = DumpLines();
  ASSERT_EQ(dumps.size(), 1u);
  // The last 18 characters are the 16-character text column and CR LF; the expected text fixes
  // which of these bytes show as themselves and which as dots.
  EXPECT_EQ(dumps[0].substr(dumps[0].size() - 18), " ..#}......Az0%#\r\n");
}

TEST_F(DumpTest, TooLongIsCutTo2048Bytes) {
  std::vector<unsigned char> data(5000, 0x61);
  QVT_DUMP(1, data.data(), 5000);
  std::vector<std::string> lines = LogLines();
  // 5000 bytes are cut to 2048, which is 128 rows of 16, plus two other lines.
  ASSERT_EQ(lines.size(), 2u + 128);
  EXPECT_NE(lines[1].find(":0[" + std::string(kTime) + "] Dump length too big for 0x"),
            std::string::npos);
  EXPECT_NE(lines[1].find(" size 5000\r\n"), std::string::npos);
  EXPECT_EQ(DumpLines().size(), 128u);
}

TEST_F(DumpTest, NothingToDump) {
  // A zero length and a null address each give a header and a note, four lines in all, and no
  // rows.
  char data[4] = {};
  QVT_DUMP(1, data, 0);
  QVT_DUMP(1, nullptr, 16);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("] Dump length or addr not valid (0x"), std::string::npos);
  EXPECT_NE(lines[1].find(" size 0)\r\n"), std::string::npos);
  EXPECT_NE(lines[3].find("] Dump length or addr not valid (0x0 size 16)\r\n"), std::string::npos);
  EXPECT_TRUE(DumpLines().empty());
}

TEST_F(DumpTest, UnreadableMemoryIsReportedNotRead) {
  // Address 16 cannot be read: an error line is written instead of rows.
  QVT_DUMP(1, reinterpret_cast<const void*>(16), 32);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("ERROR: ", 0), 0u);
  EXPECT_NE(lines[1].find("QVT_E_9999 Bad pointer 0x10 size 32\r\n"), std::string::npos);
}

TEST_F(DumpTest, DumpLevelAndFilters) {
  // DumpLevel 0 stops a level-1 dump; at 2, the process filter still stops level 1 but lets level
  // 0 through.
  cv().DumpLevel = 0;
  char data[4] = {1, 2, 3, 4};
  QVT_DUMP(1, data, 4);
  EXPECT_EQ(Log(), "");
  cv().DumpLevel = 2;
  cv().TracePID = static_cast<std::uint32_t>(getpid()) + 1;
  QVT_DUMP(1, data, 4);
  EXPECT_EQ(Log(), "");
  QVT_DUMP(0, data, 4);
  EXPECT_EQ(DumpLines().size(), 1u);
}

}  // namespace
