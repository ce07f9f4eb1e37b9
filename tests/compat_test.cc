/*
 * Exercises the product's start-up helpers: the check of the shared common vector block, the
 * single-instance guard and its block file, the in-place splitting of a command line into argv,
 * detection of help words with usage logging, the launch of the message program and signalling
 * without a task. The CompatTest fixture's ScopedProduct supplies the product directory, the
 * common vector reached through cv() and the log read back by Log(). Tests outside the fixture set
 * pCommonVector and environment variables themselves.
 */
#include "product/compat.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/shm.h"
#include "diag/trace.h"
#include "product/message.h"
#include "product/syscall.h"
#include "tests/test_util.h"

namespace {

using qvt::test::ReadFile;
using qvt::test::ScopedCommonVector;
using qvt::test::ScopedEnv;
using qvt::test::ScopedProduct;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// Each test gets its own ScopedProduct, so a test that changes cv() or the log leaves nothing
// behind for the next.
class CompatTest : public ::testing::Test {
 protected:
  std::string Log() { return product_.Log(); }
  COMMONVECTOR& cv() { return product_.cv(); }

  ScopedProduct product_;
};

// The error every failed compatibility check must log, with the CRLF ending the log writes.
constexpr char kE64[] =
    "QVT_E_0064 Incompatible software modules detected.  Please correct the problem or "
    "re-install the product.\r\n";

// Each case spoils one field of a fresh, valid block and then requires that the check fails, that
// it logs the E64 line, and that the case's traces follow that line in the listed order.
TEST_F(CompatTest, EveryFailureWithItsTraces) {
  struct Case {
    const char* name;
    void (*spoil)(COMMONVECTOR&);
    // The first three cases leave pCommonVector null after the failed check, while the version and
    // directory cases keep it.
    bool pointerKept;
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      {"eye", [](COMMONVECTOR& c) { c.Eye[0] = 'X'; }, false, {}},
      {"trailer", [](COMMONVECTOR& c) { c.Trailer[3] = 'X'; }, false, {}},
      {"eye-catchers", [](COMMONVECTOR& c) { c.EyeCatchers = 0; }, false, {}},
      {"version",
       [](COMMONVECTOR& c) { c.VersInfo = 0x0310; },
       true,
       {"] Bad Marlin version - expected 0, real 0!\r\n",
        "] Bad Marlin compat  - expected 2, real 3!\r\n",
        "] Bad Marlin build   - expected 16, real 16!\r\n"}},
      {"product directory",
       [](COMMONVECTOR& c) { c.MarlinPath[0] = '\0'; },
       true,
       {"] The .INI file \"qvt.ini\" cannot be found or is invalid.\r\n"}},
  };
  for (const Case& c : cases) {
    // A broken product directory logs to the user's own directory instead.
    TempDir state;
    // A fresh state directory for each case, so one case's fallback log cannot satisfy the next
    // case's search.
    ScopedEnv stateHome("XDG_STATE_HOME", state.path());
    // Removes the product log so that an E64 line from an earlier case cannot be found again.
    unlink((product_ / "logs/qvt.log").c_str());
    // The block differs from a valid one only in the field that spoil changes.
    ScopedCommonVector block(product_.dir() + "/");
    c.spoil(block.get());
    EXPECT_EQ(QVT_CheckCompat(0, 0), 0) << c.name;
    EXPECT_EQ(pCommonVector != nullptr, c.pointerKept) << c.name;
    // Both logs are read because which one receives the lines depends on the case.
    std::string log = Log() + ReadFile(state / "qvt/qvt.log");
    std::size_t e64 = log.find(kE64);
    ASSERT_NE(e64, std::string::npos) << c.name << ": " << log;
    // Starting from the E64 position makes the first trace come after the error, not before it.
    std::size_t last = e64;
    for (const std::string& trace : c.traces) {
      std::size_t at = log.find(trace);
      EXPECT_GT(at, last) << c.name << ": " << trace;  // in order, after the error
      last = at;
    }
  }
  // With no common vector at all, the check fails too.
  pCommonVector = nullptr;
  EXPECT_EQ(QVT_CheckCompat(0, 0), 0);
}

TEST_F(CompatTest, CompatibleBlockPasses) {
  EXPECT_EQ(QVT_CheckCompat(0, 0), 1);
  EXPECT_EQ(Log(), "");
}

TEST_F(CompatTest, SingleInstance) {
  // The pid in the name keeps parallel test runs from sharing an instance block.
  const std::string name = "qvt-instance-" + std::to_string(getpid());
  EXPECT_EQ(QVT_SingleInstance(name.c_str(), 0, 0, 0, 0), 1);
  // The fourth argument set to 1 lets a later start run even though the name is already held.
  EXPECT_EQ(QVT_SingleInstance(name.c_str(), 0, 0, 0, 0), 0);  // a second start stops
  EXPECT_EQ(QVT_SingleInstance(name.c_str(), 0, 0, 1, 0), 1);  // unless it may run
  const std::string block = qvt::SharedPath(name + " " + qvt::CommonVectorName());
  struct stat st;
  ASSERT_EQ(stat(block.c_str(), &st), 0);
  // The block is readable and writable by the owner only, and it holds 4 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  // Removed so that the next run starts without an instance block.
  unlink(block.c_str());

  // A zeroed version makes even a new name with permission to run refuse to start.
  cv().VersInfo = 0;
  EXPECT_EQ(QVT_SingleInstance((name + "-other").c_str(), 0, 0, 1, 0), 0);
}

// Installations side by side, each with its product directory and its common vector,
// keep to one instance of a program each, and neither takes the other's.
TEST(SingleInstanceTest, OnePerInstallation) {
  const std::string program = "qvt-side-by-side-" + std::to_string(getpid());
  // Restores QVT_CV_NAME when the test ends, because the loop overwrites it with setenv.
  ScopedEnv restored("QVT_CV_NAME", "");
  ScopedProduct first;
  ScopedProduct second;
  struct Installation {
    ScopedProduct* product;
    std::string vector;
  };
  const Installation installations[] = {{&first, program + "-first"},
                                        {&second, program + "-second"}};
  struct Case {
    int installation;
    int result;
  };
  // The starts are interleaved (first, second, first, second), so each refusal can only come from
  // the same installation's earlier start.
  const Case cases[] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
  for (const Case& c : cases) {
    const Installation& in = installations[c.installation];
    // Switching both the pointer and QVT_CV_NAME makes the call behave as if run from that
    // installation.
    pCommonVector = &in.product->cv();
    setenv("QVT_CV_NAME", in.vector.c_str(), 1);
    EXPECT_EQ(QVT_SingleInstance(program.c_str(), 0, 0, 0, 0), c.result) << in.vector;
  }
  for (const Installation& in : installations) {
    // One block file per installation, named by the program and that installation's vector name.
    const std::string block = qvt::SharedPath(program + " " + in.vector);
    EXPECT_TRUE(qvt::test::FileExists(block));
    unlink(block.c_str());
  }
}

// The returned count includes argv[0]. At most nine pieces are split out, and anything after the
// ninth stays whole in argv[10], as in "10 11".
TEST(Parse, SplitsInPlace) {
  struct Case {
    std::string line;
    int count;
    std::vector<std::string> pieces;  // argv[1..]
    const char* tenth;                // argv[10], or null
  };
  const Case cases[] = {
      {"", 1, {}, nullptr},
      {"  \t ", 1, {}, nullptr},
      {"one", 2, {"one"}, nullptr},
      {" a\tb  c ", 4, {"a", "b", "c"}, nullptr},
      {"1 2 3 4 5 6 7 8 9", 10, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, nullptr},
      {"1 2 3 4 5 6 7 8 9 10 11", 10, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "10 11"},
  };
  for (const Case& c : cases) {
    // A copy is taken because the parser writes terminators into the buffer it splits.
    std::string line = c.line;
    char program[] = "cpa_s";
    char* argv[11];
    // Filling argv with 0x7F bytes makes any slot the parser leaves unset a non-null pointer, so
    // the null checks below catch it.
    std::memset(argv, 0x7F, sizeof argv);
    EXPECT_EQ(QVT_Parse(program, line.data(), argv), c.count) << c.line;
    EXPECT_STREQ(argv[0], "cpa_s");
    for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(argv[i + 1], c.pieces[i]);
    // Below ten, the slot after the last piece must be null. At ten, argv[10] holds either null or
    // the unsplit rest.
    if (c.count < 10) {
      EXPECT_EQ(argv[c.count], nullptr) << c.line;
    } else if (c.tenth == nullptr) {
      EXPECT_EQ(argv[10], nullptr);
    } else {
      EXPECT_STREQ(argv[10], c.tenth);
    }
  }
}

// Ten pieces are one more than argv[1..9] can take, so the parser logs an error as well as passing
// the tenth along.
TEST_F(CompatTest, TooManyPiecesIsReported) {
  char program[] = "cpa_s";
  char line[] = "1 2 3 4 5 6 7 8 9 10";
  char* argv[11];
  QVT_Parse(program, line, argv);
  EXPECT_NE(Log().find("ERROR: compat,"), std::string::npos);
  EXPECT_NE(Log().find("QVT_E_9999 Too many parms passed to QVT_Parse\r\n"), std::string::npos);
}

TEST_F(CompatTest, HelpRequested) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  };
  // Matching ignores case and needs the whole word, so "/helpme" and a bare "help" are not help.
  // The one-element case shows that argv[0] itself counts.
  const Case cases[] = {
      {{"cpa_s", "8000"}, 0},   {{"cpa_s", "/HELP"}, 1},   {{"cpa_s", "/help"}, 1},
      {{"cpa_s", "/H"}, 1},     {{"cpa_s", "/?"}, 1},      {{"/Help"}, 1},
      {{"cpa_s", "--help"}, 1}, {{"cpa_s", "/helpme"}, 0}, {{"cpa_s", "help"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(QVT_HelpRequested(static_cast<int>(argv.size()), argv.data(), nullptr), c.expected)
        << c.args.back();
  }
  // With no usage text given, recognising help logs nothing.
  EXPECT_EQ(Log(), "");

  std::string long1(100, 'a'), long2(100, 'b');
  // The joined text is 16 + 100 + 1 + 100 = 217 characters, which is over the 175-character limit.
  // The '%' of the first line does not reach the log.
  const char* usage[] = {"Usage: cpa_s 50%", long1.c_str(), long2.c_str(), nullptr};
  char arg0[] = "cpa_s", arg1[] = "/?";
  char* argv[] = {arg0, arg1};
  EXPECT_EQ(QVT_HelpRequested(2, argv, usage), 1);
  const std::string log = Log();
  // rfind from position 0 is a starts-with test on the log.
  EXPECT_EQ(log.rfind("INFO: compat,", 0), 0u);
  // The joined text is cut to 175 characters, then the line to 172 and a '*'.
  std::string joined = std::string("Usage: cpa_s 50\n") + long1 + "\n" + long2;
  EXPECT_NE(log.find("QVT_I_9999 Usage: cpa_s 50\naaaa"), std::string::npos) << log;
  // The trailing '*' marks the cut line.
  EXPECT_EQ(log.substr(log.size() - 3), "*\r\n");
}

TEST_F(CompatTest, MessageTextReachesTheProgramAsOneArgument) {
  TempDir bin;
  // The fake qvtmsg records its argument count and first two arguments. It writes to a temporary
  // file and then moves it, so the check below never reads a half-written file.
  WriteFile(bin / "qvtmsg",
            "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$2\" > \"$QVT_TEST_SHOWN.tmp\"\n"
            "mv \"$QVT_TEST_SHOWN.tmp\" \"$QVT_TEST_SHOWN\"\n",
            0755);
  ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  ScopedEnv shown("QVT_TEST_SHOWN", bin / "shown");
  // Shell quoting, substitution, pipes, redirections and globs all appear, so any shell parsing of
  // the text would change what arrives or leave a file behind.
  const std::string text = "a; rm -rf \"$HOME\" $(touch x) `id` 'q' | cat > y < z & *";
  EXPECT_TRUE(QVT_ShowMessage(QVT_LOG_WARNING, text.c_str()));
  // Polled, because the message program runs apart from the call.
  EXPECT_TRUE(qvt::test::Eventually([&] { return qvt::test::FileExists(bin / "shown"); }));
  // Exactly two arguments arrive, and the second is the text byte for byte.
  EXPECT_EQ(ReadFile(bin / "shown"), "2|4|" + text);
  EXPECT_FALSE(qvt::test::FileExists(product_ / "x"));
}

// With no task window, the signal is not delivered and the call returns 0.
TEST_F(CompatTest, SignalHasNoWindowToGoTo) {
  EXPECT_EQ(QVT_Signal(7), 0);
  EXPECT_NE(Log().find("QVT_E_9999 QVTTask is not initialized yet.  Skipping signal 7\r\n"),
            std::string::npos);
}

}  // namespace
