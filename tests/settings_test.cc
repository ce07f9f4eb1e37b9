/*
 * Checks how the settings file fills a COMMONVECTOR: integer keys with their ranges, scaling and,
 * for some fields, truncation to 16 bits. It also covers strings and paths cut to their fields,
 * well-known port lists, the fixed fields of a new block, which log a start rotates, a reread into
 * a separate block, defaults without a file and the sample file generated from the settings table.
 * Init writes a qvt.ini into a temporary product directory, points QVT_INI at it and makes its own
 * block the process's pCommonVector before QVT_InitCommonVector runs; it undoes both afterwards.
 * Most cases compare fields and count report lines in the product's log.
 */
#include "common/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/settings_sample.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Count;

using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// A product directory and settings file; initialises a block of the test's own as
// the process's common vector, and puts back the working directory afterwards.
class Init {
 public:
  explicit Init(const std::string& settings, bool withPath = true) {
    // Made beforehand for the log and for config/qvt.cfg.
    mkdir((dir_ / "logs").c_str(), 0700);
    mkdir((dir_ / "config").c_str(), 0700);
    std::string text = "[NET]\n";
    // withPath false leaves Path to the case's own text, as StringsAndPaths and
    // OnlySomeReportsAreShownToTheUser need.
    if (withPath) text += "Path=" + dir_.path() + "\n";
    WriteFile(dir_ / "qvt.ini", text + settings);
    // Saved before initialisation, which changes into the product directory. An empty cwd_ tells
    // the destructor there is nothing to restore.
    if (getcwd(cwd_, sizeof cwd_) == nullptr) cwd_[0] = '\0';
    // QVT_INI is set only for the rest of the constructor.
    ScopedEnv ini("QVT_INI", dir_ / "qvt.ini");
    // The fill makes any field left uncleared show up, as FixedFieldsOfANewBlock's zero checks
    // rely on.
    std::memset(&cv_, 0xA5, sizeof cv_);  // the initialisation clears it
    // pCommonVector must point at this block before QVT_InitCommonVector runs; the destructor
    // resets it.
    pCommonVector = &cv_;
    QVT_InitCommonVector(&cv_);
  }
  ~Init() {
    pCommonVector = nullptr;
    // Failing to return to the saved directory aborts the test program, rather than letting later
    // tests run from elsewhere.
    if (cwd_[0] != '\0' && chdir(cwd_) != 0) std::abort();
  }
  const COMMONVECTOR& cv() const { return cv_; }
  COMMONVECTOR& cv() { return cv_; }
  std::string Log() const { return ReadFile(dir_ / "logs/qvt.log"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  char cwd_[4096];
  COMMONVECTOR cv_;
};

// Widens any integer field to long long, so one table can test fields of different types.
#define FIELD(name) [](const COMMONVECTOR& c) { return static_cast<long long>(c.name); }

struct IntCase {
  std::string settings;
  std::function<long long(const COMMONVECTOR&)> field;
  long long expected;
  std::vector<std::string> reports;  // each in the log exactly once
};

// Truncation comes before the range check: MaxRecvBuffer=65536 is reported as 0 and replaced by
// 16384, while SmallestCompress=65606 becomes 70 with no report. Features are bits set by the
// build keys: COMPACTABUILD=16 gives 1, and CLOAKERBUILD=16 adds 2 for 3.
TEST(Settings, IntegerKeysWithRangesScalingAndTruncation) {
  // MaxLogFileSize=2 gives 2048, so its unit is 1024. ProductPort=70000 gives 4464 (70000 - 65536)
  // unreported, while 1024 is refused for 20120. Cleanup=30 is stored as 1800, and a refused 31 is
  // reported as 5 but stored as 300: the stored value is the read one times 60. TraceRecords=abc
  // reads as 0.
  const IntCase cases[] = {
      {"", FIELD(TraceLevel), 1, {}},
      {"TraceLevel=3", FIELD(TraceLevel), 3, {}},
      {"DumpLevel=0", FIELD(DumpLevel), 0, {}},
      {"MaxLogFileSize=2", FIELD(MaxLogFileSize), 2048, {}},
      {"", FIELD(MaxLogFileSize), 500 * 1024, {}},
      {"TraceRecords=9",
       FIELD(TraceRecords),
       250,
       {"QVT_E_0035 Invalid TraceRecords=9 parameter in qvt.ini, new value is 250."}},
      {"TraceRecords=10000", FIELD(TraceRecords), 10000, {}},
      {"TraceRecords=abc",
       FIELD(TraceRecords),
       250,
       {"QVT_E_0035 Invalid TraceRecords=0 parameter in qvt.ini, new value is 250."}},
      {"ProductPort=70000", FIELD(ProductPort), 4464, {}},
      {"ProductPort=1024",
       FIELD(ProductPort),
       20120,
       {"QVT_E_0035 Invalid ProductPort=1024 parameter in qvt.ini, new value is 20120."}},
      {"MaxRecvBuffer=65536",
       FIELD(MaxRecvMH),
       16384,
       {"QVT_E_0035 Invalid MaxRecvBuffer=0 parameter in qvt.ini, new value is 16384."}},
      {"SmallestCompress=65606", FIELD(SmallestCompress), 70, {}},
      {"Cleanup=31",
       FIELD(Cleanup),
       300,
       {"QVT_E_0035 Invalid Cleanup=31 parameter in qvt.ini, new value is 5."}},
      {"Cleanup=30", FIELD(Cleanup), 1800, {}},
      {"RuntimeCleanup=600", FIELD(RuntimeCleanup), 36000, {}},
      {"KeyLife=1441",
       FIELD(KeyLife),
       1200,
       {"QVT_E_0035 Invalid KeyLife=1441 parameter in qvt.ini, new value is 20."}},
      {"CacheLife=0", FIELD(CacheLife), 0, {}},
      {"DemoMode=2",
       FIELD(DemoMode),
       0,
       {"QVT_E_0035 Invalid DemoMode=2 parameter in qvt.ini, new value is 0."}},
      {"DiscoverySecs=100", FIELD(WaitDiscoverySecs), 100, {}},
      {"SOSendBuffer=65536", FIELD(Ini_SndBufSize), 65536, {}},
      {"PIDBuckets=1001",
       FIELD(PIDBucks),
       100,
       {"QVT_E_0035 Invalid PIDBuckets=1001 parameter in qvt.ini, new value is 100."}},
      {"WSA_SleepTime=4",
       FIELD(WSA_SleepTime),
       30,
       {"QVT_E_0035 Invalid WSA_SleepTime=4 parameter in qvt.ini, new value is 30."}},
      {"DNSTimeout=300", FIELD(DNSTimeout), 300, {}},
      {"MaxSendTCP=31001",
       FIELD(MaxSendTCP),
       4000,
       {"QVT_E_0035 Invalid MaxSendTCP=31001 parameter in qvt.ini, new value is 4000."}},
      {"MINBUILD=",
       FIELD(MINBUILD),
       0,
       {"QVT_E_0035 Invalid MINBUILD=0 parameter in qvt.ini, new value is 0."}},
      {"MINBUILD=16\nCOMPACTABUILD=16", FIELD(Features), 1, {}},
      {"MINBUILD=16\nCOMPACTABUILD=16\nCLOAKERBUILD=16", FIELD(Features), 3, {}},
      {"MINBUILD=16\nCLOAKERBUILD=256",
       FIELD(Features),
       0,
       {"QVT_E_0035 Invalid CLOAKERBUILD=256 parameter in qvt.ini, new value is 0."}},
      {"DebugEnableWSA=0",
       FIELD(EnableWSA),
       0,
       {"QVT_W_0008 The debug setting DebugEnableWSA has been disabled in the .ini file.",
        "] DebugEnableWSA not enabled"}},
      {"DebugEnableCache=0",
       FIELD(DebugEnableCache),
       0,
       {"QVT_W_0008 The debug setting DebugEnableCache has been disabled in the .ini file.",
        "] DebugEnableCache not enabled"}},
      {"DebugEnableCache=5", FIELD(DebugEnableCache), 5, {}},
      {"EnableNameResolution=0", FIELD(EnableDNS), 0, {"] EnableNameResolution not enabled"}},
      {"EnableIcons=0", FIELD(EnableIcon), 0, {"] EnableIcons not enabled"}},
  };
  for (const IntCase& c : cases) {
    // MINBUILD=16 is appended to keep the missing-build report out. In the MINBUILD= case the
    // earlier empty value still gives 0, so the first occurrence of a key is the one read.
    Init init(c.settings + "\nMINBUILD=16\n");
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(c.field(init.cv()), c.expected);
    const std::string log = init.Log();
    for (const std::string& report : c.reports) EXPECT_EQ(Count(log, report), 1) << report;
    // Nothing else is invalid in these files.
    EXPECT_EQ(Count(log, "QVT_E_0035"),
              static_cast<int>(c.reports.size() > 0 && c.reports[0].find("QVT_E_0035") == 0));
  }
}

TEST(Settings, KeyReadTwiceIsCheckedTwice) {
  // PortBuckets fills both UDPPortBucks and TCPPortBucks. Each read checks and reports on its own,
  // so one bad value is logged twice.
  Init init("MINBUILD=16\nPortBuckets=0\n");
  EXPECT_EQ(init.cv().UDPPortBucks, 100);
  EXPECT_EQ(init.cv().TCPPortBucks, 100);
  EXPECT_EQ(
      Count(init.Log(), "QVT_E_0035 Invalid PortBuckets=0 parameter in qvt.ini, new value is 100."),
      2);
}

TEST(Settings, StringsAndPaths) {
  struct Case {
    std::string settings;
    std::function<std::string(const COMMONVECTOR&)> field;
    std::string expected;
  };
  // 40 characters against a field that keeps 32.
  const std::string long40(40, 'u');
  // Backslashes become slashes and a final slash is added once. A 300-character path keeps 258
  // characters plus the slash, and TraceProgram keeps 15 characters and a NUL in its 16 bytes.
  const Case cases[] = {
      {"Path=C:\\QVT", [](const COMMONVECTOR& c) { return std::string(c.MarlinPath); }, "C:/QVT/"},
      {"Path=C:/QVT/", [](const COMMONVECTOR& c) { return std::string(c.MarlinPath); }, "C:/QVT/"},
      {"Path=" + std::string(300, 'p'),
       [](const COMMONVECTOR& c) { return std::string(c.MarlinPath); },
       std::string(258, 'p') + "/"},
      {"AdminUserID=" + long40, [](const COMMONVECTOR& c) { return std::string(c.AdminUserID); },
       std::string(32, 'u')},
      {"TraceProgram=cpa_s_display_long",
       [](const COMMONVECTOR& c) { return std::string(c.TraceProgram, 16); },
       std::string("cpa_s_display_l\0", 16)},
      {"", [](const COMMONVECTOR& c) { return std::string(c.LocalHostName); }, "n/a"},
      {"", [](const COMMONVECTOR& c) { return std::string(c.OSString); }, "Linux"},
  };
  for (const Case& c : cases) {
    Init init(c.settings + "\nMINBUILD=16\n", false);
    EXPECT_EQ(c.field(init.cv()), c.expected) << c.settings;
  }
}

TEST(Settings, WellKnownPortLists) {
  struct Case {
    std::string list;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> reports;
  };
  // Entries are split on commas, spaces and tabs, empty ones are skipped, and each keeps its slot.
  // The refused 80 leaves a 0 in the second of ten slots, 70000 is truncated to 4464, and the
  // twelfth entry's list overflows the ten slots with one E_0037.
  const Case cases[] = {
      {"2049, 80 ,5000",
       {2049, 0, 5000, 0, 0, 0, 0, 0, 0, 0},
       {"QVT_E_0036 Invalid UDPWellKnownPorts=80 parameter in qvt.ini, new value is 0."}},
      {"1024\t65535,,\t 70000", {1024, 65535, 4464, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"2001 2002 2003 2004 2005 2006 2007 2008 2009 2010 2011 2012",
       {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010},
       {"QVT_E_0037 Too many entries configured on 'UDPWellKnownPorts' field in the qvt.ini "
        "file."}},
  };
  for (const Case& c : cases) {
    Init init("MINBUILD=16\nUDPWellKnownPorts=" + c.list + "\n");
    std::vector<std::uint16_t> ports(std::begin(init.cv().UDPWellKnownPorts),
                                     std::end(init.cv().UDPWellKnownPorts));
    EXPECT_EQ(ports, c.ports) << c.list;
    const std::string log = init.Log();
    for (const std::string& report : c.reports) EXPECT_EQ(Count(log, report), 1) << report;
    // The prefix QVT_E_003 counts E_0035, E_0036 and E_0037 alike, so any unexpected report among
    // them fails the case.
    EXPECT_EQ(Count(log, "QVT_E_003"), static_cast<int>(c.reports.size())) << c.list;
  }
}

TEST(Settings, FixedFieldsOfANewBlock) {
  Init init("MINBUILD=16\n");
  const COMMONVECTOR& cv = init.cv();
  EXPECT_EQ(std::string(cv.Eye, 4), "CMNV");
  EXPECT_EQ(std::string(cv.Trailer, 4), "CMNV");
  EXPECT_EQ(cv.VersInfo, 0x0210);
  // The OS family sits in OSInfo from bit 10 up.
  EXPECT_EQ(cv.OSInfo >> 10, kOsFamilyLinux);
  EXPECT_EQ(cv.OSFlags, kOsFlagIntel);
  EXPECT_EQ(cv.EyeCatchers, 1);
  for (const CV_LOCKRECORD& lock : cv.LockRecords) {
    EXPECT_EQ(lock.Value, 0x1111u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lock.Zero), 8), std::string(8, '\0'));
  }
  // Zero despite Init's 0xA5 fill, so initialisation cleared these fields.
  EXPECT_EQ(cv.LocalIPAddress, 0u);
  EXPECT_EQ(cv.Reserved1228[0], 0);
  EXPECT_NE(cv.InstallTime, 0u);
  EXPECT_TRUE(qvt::test::FileExists(init.dir() / "config/qvt.cfg"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // After initialisation the working directory is the product directory, which MarlinPath holds
  // with a trailing slash.
  EXPECT_EQ(std::string(cwd) + "/", std::string(cv.MarlinPath));
  const std::string log = init.Log();
  // Log lines start after a closing bracket and end in CRLF.
  EXPECT_EQ(Count(log, "] Setting Marlin directory to " + init.dir().path() + "/\r\n"), 1);
  EXPECT_EQ(Count(log, "] Features 0x0\r\n"), 1);
  EXPECT_EQ(Count(log, "] Initialized common vector 0x"), 1);
}

TEST(Settings, OnlyAStartOfTheProductRotatesTheLog) {
  // Each mode gets a fresh product with an old log and an old backup. TraceRecords=1 forces a
  // report, so the log is written either way.
  for (const bool start : {false, true}) {
    TempDir product;
    mkdir((product / "logs").c_str(), 0700);
    WriteFile(product / "logs/qvt.log", "previous run\r\n");
    WriteFile(product / "logs/qvt.bak", "the run before\r\n");
    WriteFile(product / "qvt.ini", "[NET]\nPath=" + product.path() + "\nTraceRecords=1\n");
    ScopedEnv ini("QVT_INI", product / "qvt.ini");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    COMMONVECTOR cv{};
    pCommonVector = &cv;
    // startProduct alone decides whether the old log is rotated.
    qvt::FillCommonVector(&cv, qvt::FillOptions{.live = true, .startProduct = start});
    pCommonVector = nullptr;
    ASSERT_EQ(chdir(cwd), 0);
    const std::string log = ReadFile(product / "logs/qvt.log");
    if (start) {
      // A start moves the previous log over the old backup and begins a new log.
      EXPECT_EQ(ReadFile(product / "logs/qvt.bak"), "previous run\r\n");
      // Every report of this start is in the new log.
      EXPECT_EQ(log.rfind("ERROR: ", 0), 0u) << log;
    } else {
      // Without a start both files stay, and the report is appended to the previous log.
      EXPECT_EQ(ReadFile(product / "logs/qvt.bak"), "the run before\r\n");
      EXPECT_EQ(log.rfind("previous run\r\n", 0), 0u) << log;
    }
    EXPECT_NE(log.find("Invalid TraceRecords=1"), std::string::npos);
  }
}

// Without a product directory the trace writes to the user's own directory, and that
// is the log a start rotates; a logs/ of the working directory is none of its business.
TEST(Settings, AStartWithoutAProductDirectoryRotatesTheLogThatIsWritten) {
  TempDir elsewhere, state;
  mkdir((elsewhere / "logs").c_str(), 0700);
  WriteFile(elsewhere / "logs/qvt.log", "somebody's log\r\n");
  WriteFile(elsewhere / "logs/qvt.bak", "somebody's backup\r\n");
  mkdir((state / "qvt").c_str(), 0700);
  WriteFile(state / "qvt/qvt.log", "the run before\r\n");
  WriteFile(state / "qvt.ini", "[NET]\nMINBUILD=16\n");
  ScopedEnv ini("QVT_INI", state / "qvt.ini");
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The process stands in elsewhere, whose logs/ must come out untouched. The ini has no Path, so
  // the log written and rotated is qvt/qvt.log under XDG_STATE_HOME.
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  COMMONVECTOR cv{};
  pCommonVector = &cv;
  qvt::FillCommonVector(&cv, qvt::FillOptions{.live = true, .startProduct = true});
  pCommonVector = nullptr;
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(ReadFile(elsewhere / "logs/qvt.log"), "somebody's log\r\n");
  EXPECT_EQ(ReadFile(elsewhere / "logs/qvt.bak"), "somebody's backup\r\n");
  EXPECT_EQ(ReadFile(state / "qvt/qvt.bak"), "the run before\r\n");
  // QVT_E_0059 reports the directory change that fails without a Path, written into the new log.
  EXPECT_NE(ReadFile(state / "qvt/qvt.log").find("QVT_E_0059"), std::string::npos);
}

// A reread of the settings (REINIT) fills a block of its own completely and leaves the
// process's block, its working directory and the log alone.
TEST(Settings, FreshBlockIsFilledWithoutTouchingTheLiveOne) {
  Init live("MINBUILD=16\nTraceLevel=2\n");
  const COMMONVECTOR before = live.cv();
  WriteFile(live.dir() / "qvt.ini",
            "[NET]\nPath=" + live.dir().path() + "\nMINBUILD=16\nCOMPACTABUILD=16\nTraceLevel=4\n");
  ScopedEnv ini("QVT_INI", live.dir() / "qvt.ini");
  const qvt::Resolver names{[](const char*, std::uint32_t* address) {
                              *address = htonl(0x0A000007);
                              return true;
                            },
                            nullptr};
  qvt::SetResolver(&names);
  const std::string log = live.Log();
  // Moving to / lets the test show afterwards that ReadSettingsBlock changed no directory.
  ASSERT_EQ(chdir("/"), 0);

  COMMONVECTOR fresh{};
  qvt::ReadSettingsBlock(&fresh);
  qvt::SetResolver(nullptr);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(cwd, "/");
  // The live block is byte for byte as before, and the log only grew.
  EXPECT_EQ(std::memcmp(&before, &live.cv(), sizeof before), 0);
  EXPECT_EQ(live.cv().CompactaInstalled, 0u);
  EXPECT_EQ(live.Log().substr(0, log.size()), log);

  EXPECT_EQ(fresh.TraceLevel, 4);
  // The info key and install time are those of the live block, while CompactaInstalled reflects
  // the COMPACTABUILD added to the file.
  EXPECT_EQ(std::memcmp(fresh.InfoKey, before.InfoKey, sizeof fresh.InfoKey), 0);
  EXPECT_EQ(fresh.InstallTime, before.InstallTime);
  EXPECT_NE(fresh.CompactaInstalled, 0u);
  EXPECT_EQ(fresh.LocalIPAddress, 0x0A000007u);
  EXPECT_STRNE(fresh.LocalHostName, "n/a");

  // Where the process knows its address already, the block gets that one.
  live.cv().LocalIPAddress = 0x0A000009;
  std::strcpy(live.cv().LocalHostName, "known");
  // With the resolver reset, the address and name now come from the live block. The CMNV trailer
  // shows the block was filled to its end.
  qvt::ReadSettingsBlock(&fresh);
  EXPECT_EQ(fresh.LocalIPAddress, 0x0A000009u);
  EXPECT_STREQ(fresh.LocalHostName, "known");
  EXPECT_EQ(std::memcmp(fresh.Trailer, "CMNV", 4), 0);
}

TEST(Settings, MissingFileGivesDefaultsAndTheirReports) {
  TempDir state;
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  ScopedEnv ini("QVT_INI", state / "absent.ini");
  COMMONVECTOR cv{};
  pCommonVector = &cv;
  // Without a Path the log goes under XDG_STATE_HOME, and the absent file leaves every key at its
  // default.
  QVT_InitCommonVector(&cv);
  pCommonVector = nullptr;
  EXPECT_EQ(cv.TraceLevel, 1);
  EXPECT_EQ(cv.TraceRecords, 250);
  EXPECT_EQ(cv.ProductPort, 20120);
  EXPECT_EQ(cv.DebugEnableQVT, 1);
  EXPECT_EQ(cv.Features, 0u);
  EXPECT_EQ(cv.MarlinPath[0], '\0');
  const std::string log = ReadFile(state / "qvt/qvt.log");
  // The directory in the report is empty because no Path was read.
  EXPECT_EQ(Count(log, "QVT_E_0059 Unable to chdir to directory \r\n"), 1);
  EXPECT_EQ(Count(log, "QVT_E_0035 Invalid MINBUILD=0 parameter in qvt.ini, new value is 0."), 1);
  // Without a product directory the information file is looked for where the process
  // stands, and cannot be written there.
  EXPECT_EQ(Count(log, "QVT_E_0004 A file error occurred with the 'open' function"), 1);
  // Exactly three errors: the chdir, MINBUILD and the information file.
  EXPECT_EQ(Count(log, "QVT_E_"), 3);
}

TEST(Settings, OnlySomeReportsAreShownToTheUser) {
  // Collects what is shown to the user as number|text lines. Here E reports carry 3 and W reports
  // 4, and the TraceRecords=5 report must not appear.
  qvt::test::ShownMessages shown;
  {
    // MINBUILD is missing while a product is present: the build check is shown;
    // TraceRecords is only logged.
    Init init("COMPACTABUILD=16\nDebugEnableRule=0\nTraceRecords=5\nPath=/nonexistent/dir\n",
              false);
  }
  // Waits for three shown lines, expected in this order.
  std::vector<std::string> lines = shown.Wait(3);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "3|QVT_E_0035 Invalid CLOAKERBUILD=0 parameter in qvt.ini, new value is 0.",
                       "3|QVT_E_0059 Unable to chdir to directory /nonexistent/dir/",
                       "4|QVT_W_0008 The debug setting DebugEnableRule has been disabled in the "
                       ".ini file.",
                   }));
}

}  // namespace

namespace {

// The keys must read the same with LF, CRLF or bare CR line ends, a UTF-8 byte order mark, or no
// final line end. In the long-line case, the TraceLevel=9 after 10000 characters must not count as
// a key, so TraceLevel stays 4.
TEST(Settings, EveryFormOfTheFileReadsAlike) {
  struct Case {
    const char* name;
    std::string before, separator, after;
  };
  const Case cases[] = {
      {"LF", "", "\n", "\n"},
      {"CRLF", "", "\r\n", "\r\n"},
      {"bare CR", "", "\r", "\r"},
      {"BOM", "\xEF\xBB\xBF", "\n", "\n"},
      {"no final line end", "", "\r\n", ""},
      // The tail of an overlong line is no key of its own.
      {"long line first", "[NET]\nJunk=" + std::string(10000, 'c') + " TraceLevel=9\n", "\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    mkdir((dir / "logs").c_str(), 0700);
    WriteFile(dir / "qvt.ini", c.before + "[NET]" + c.separator + "MINBUILD=16" + c.separator +
                                   "Path=" + dir.path() + c.separator + "TraceLevel=4" + c.after);
    ScopedEnv ini("QVT_INI", dir / "qvt.ini");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    COMMONVECTOR cv{};
    pCommonVector = &cv;
    QVT_InitCommonVector(&cv);
    pCommonVector = nullptr;
    // Initialisation changed into dir, so the test returns to the saved directory before the next
    // case.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(cv.TraceLevel, 4) << c.name;
    EXPECT_EQ(cv.MINBUILD, 16) << c.name;
    EXPECT_EQ(std::string(cv.MarlinPath), dir.path() + "/") << c.name;
  }
}

// The sample qvt.ini that an installation ships is made from the settings table.
// With every key uncommented it reads exactly as no file does: the defaults it shows
// are the product's, none of them reported as invalid.
TEST(SettingsSample, ShowsEveryKeyOnceWithItsDefault) {
  std::string text;
  std::string error;
  // Empty values ask for the plain sample.
  ASSERT_TRUE(qvt::SampleSettings({}, &text, &error)) << error;
  for (const qvt::SettingDescription& d : qvt::DescribeSettings()) {
    // Each key appears commented out once, as ;Key = default, or as ;Key = when it has no default.
    const std::string line = d.key + " =" + (d.fallback.empty() ? "" : " " + d.fallback);
    EXPECT_EQ(Count(text, "\n;" + line + "\n"), 1) << d.key;
  }
  std::string uncommented;
  for (const std::string& line : qvt::test::SplitLines(text)) {
    // Only lines starting with ; followed by a letter are keys; other comment lines are kept as
    // they are.
    const bool key = line.size() > 1 && line[0] == ';' && std::isalpha(line[1]);
    uncommented += (key ? line.substr(1) : line) + "\n";
  }
  // Each read gets its own state directory, so each log holds only that read's reports.
  auto read = [](const std::string& file, std::string* log) {
    TempDir state;
    ScopedEnv logs("XDG_STATE_HOME", state.path());
    qvt::Profile settings;
    settings.Parse(file);
    COMMONVECTOR cv{};
    qvt::ReadAllSettings(settings, &cv);
    *log = ReadFile(state / "qvt/qvt.log");
    return cv;
  };
  std::string sampleLog;
  std::string noneLog;
  const COMMONVECTOR fromSample = read(uncommented, &sampleLog);
  const COMMONVECTOR fromNone = read("", &noneLog);
  // The uncommented sample and an empty file must give identical blocks.
  EXPECT_EQ(std::memcmp(&fromSample, &fromNone, sizeof fromSample), 0);
  // Only MINBUILD, whose default is no valid build, is reported, as without a file.
  EXPECT_EQ(Count(sampleLog, "QVT_E_"), 1) << sampleLog;
  EXPECT_EQ(Count(noneLog, "QVT_E_0035 Invalid MINBUILD=0"), 1) << noneLog;
}

TEST(SettingsSample, SetsTheValuesAskedFor) {
  std::string text;
  std::string error;
  // The key path is given in lower case yet written as Path, so names are matched regardless of
  // case.
  ASSERT_TRUE(qvt::SampleSettings({{"path", "/var/lib/qvt"}, {"MINBUILD", "16"}}, &text, &error))
      << error;
  EXPECT_EQ(Count(text, "\nPath = /var/lib/qvt\n"), 1) << text;
  EXPECT_EQ(Count(text, "\nMINBUILD = 16\n"), 1) << text;
  qvt::Profile settings;
  settings.Parse(text);
  COMMONVECTOR cv{};
  qvt::ReadAllSettings(settings, &cv);
  // The written value reads back with the slash added, and keys not asked for keep their defaults,
  // as TraceRecords 250 shows.
  EXPECT_STREQ(cv.MarlinPath, "/var/lib/qvt/");
  EXPECT_EQ(cv.MINBUILD, 16);
  EXPECT_EQ(cv.TraceRecords, 250);
}

TEST(SettingsSample, RefusesWhatWouldNotReadBack) {
  struct Case {
    qvt::SampleValues values;
    const char* error;
  };
  const Case cases[] = {
      {{{"TraceLevl", "2"}}, "no such setting: TraceLevl"},
      {{{"Path", "/var/lib/qvt\nTraceLevel = 5"}}, "the value of Path spans lines"},
  };
  // A misspelt key fails, and so does a value with a line break, which would otherwise add a
  // TraceLevel line of its own. Both fail with the error given and leave text empty.
  for (const Case& c : cases) {
    std::string text;
    std::string error;
    EXPECT_FALSE(qvt::SampleSettings(c.values, &text, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(text, "");
  }
}

}  // namespace
