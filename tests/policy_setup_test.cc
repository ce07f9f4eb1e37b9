// The demo policy setup against a real product directory and a live qvttask: the
// policy file before and after, whether it was pushed, and the rules the kernel
// component holds afterwards.
#include "frontend/policy_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using qvt::frontend::DemoSettings;
using qvt::test::ProductHost;
using qvt::test::RulesPushed;
using qvt::test::ReadFile;
using qvt::test::WriteFile;

// Each line is given to the RuleString constructor: a case with a null error must construct, and
// any other case must throw RuleString::Error whose what() is exactly that text. The third case
// shows that text after the seven fields is accepted.
TEST(RuleStringTest, ReadsSevenNumericFields) {
  struct Case {
    const char* line;
    // A null value means the line must be read without error; otherwise it is the exact message
    // expected.
    const char* error;  // null: read
  };
  const std::string longHost(128, 'h');
  // 255 spaces are refused as blank, the same as "", while a lone "\n" is refused as a bad token.
  const std::string longLine(255, ' ');
  // The host field's limit: 127 characters still read, 128 are a bad token.
  const std::string host127 = std::string(127, 'h') + " 1 6 0 0 0 0";
  const std::string host128 = longHost + " 1 6 0 0 0 0";
  const char* bad = "Bad token encountered while parsing rule string.";
  const char* blank = "Blank line (or worse) passed to rule object constructor.";
  const Case cases[] = {
      {"<INCOMING> 8000 6 0 1 0 1\n", nullptr},
      {"10.1.2.3 21 17 2 1 3 1", nullptr},
      {"0 0 255 0 0 0 0 and more", nullptr},
      {nullptr, "Null pointer passed to rule object constructor."},
      {"", blank},
      {longLine.c_str(), blank},
      {"\n", bad},
      {"; a comment\n", bad},
      {"<INCOMING>\t8000\t6\t0\t1\t0\t1\n", bad},  // tabs do not separate here
      {"<INCOMING> 8000 6 0 1 0\n", bad},          // a field missing
      {"<INCOMING> 8000 7 0 1 0 1\n", bad},        // protocol
      {"<INCOMING> 8000 6 3 1 0 1\n", bad},        // compression
      {"<INCOMING> 8000 6 0 2 0 1\n", bad},        // compression option
      {"<INCOMING> 8000 6 0 1 4 1\n", bad},        // encryption
      {"<INCOMING> 8000 6 0 1 0 2\n", bad},        // encryption option
      {"<INCOMING> 8000 -6 0 1 0 1\n", bad},       // cut to 16 bits: 65530
      {"<INCOMING> 1234567890 6 0 1 0 1\n", bad},  // a service of 10 characters
      {host127.c_str(), nullptr},
      {host128.c_str(), bad},
  };
  // A null line is named "(null)" in failure messages, so the stream never receives a null
  // pointer.
  for (const Case& c : cases) {
    const std::string name = c.line != nullptr ? c.line : "(null)";
    try {
      RuleString rule(c.line);
      EXPECT_EQ(c.error, nullptr) << name;
    } catch (const RuleString::Error& e) {
      // A refusal where none was expected stops the whole test here, since ASSERT returns from the
      // test body and the cases after it are skipped.
      ASSERT_NE(c.error, nullptr) << name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << name;
    }
  }
}

// SameRuleAndOptions ignores extra spaces and a trailing newline. SameRule ignores the four option
// fields but compares the host case by case and the service as text, so "08000" is not "8000".
// line() drops a trailing "\r\n".
TEST(RuleStringTest, SameRuleComparesHostServiceAndProtocol) {
  const RuleString demo("<INCOMING> 8000 6 0 1 0 1");
  EXPECT_TRUE(demo.SameRuleAndOptions(RuleString("<INCOMING>  8000 6 0 1 0 1\n")));
  EXPECT_TRUE(demo.SameRule(RuleString("<INCOMING> 8000 6 1 0 0 0")));
  EXPECT_FALSE(demo.SameRuleAndOptions(RuleString("<INCOMING> 8000 6 1 0 0 0")));
  EXPECT_FALSE(demo.SameRule(RuleString("<incoming> 8000 6 0 1 0 1")));
  EXPECT_FALSE(demo.SameRule(RuleString("<INCOMING> 8000 17 0 1 0 1")));
  EXPECT_FALSE(demo.SameRule(RuleString("<INCOMING> 08000 6 0 1 0 1")));
  EXPECT_EQ(RuleString("<INCOMING> 8000 6 0 1 0 1\r\n").line(), "<INCOMING> 8000 6 0 1 0 1");
}

// tcp defaults to true and demoMode to false. An empty lines vector means the file must stay byte
// for byte as before.
struct SetupCase {
  const char* name;
  std::string before;
  bool tcp = true;
  bool demoMode = false;
  std::vector<std::string> lines;   // of the file afterwards (in the table's order)
  std::vector<std::string> gone;    // lines no longer there
  int pushed;                       // rules the kernel component took; -1: nothing pushed
  std::vector<std::string> traced;  // somewhere in the log
};

// One installation per case: the product's settings (demo mode) differ.
void RunSetupCase(const SetupCase& c) {
  // A separate installation for each case, with DemoMode=1 added only when the case asks for it.
  ProductHost host(std::string("MINBUILD=16\n") + (c.demoMode ? "DemoMode=1\n" : ""));
  WriteFile(host / "config/policy.cfg", c.before);
  ASSERT_TRUE(host.Start()) << c.name;
  // Trace level 5 is set before the setup runs, because some cases look for traced texts such as
  // the rule listing.
  qvt::CvStore(host.cv().TraceLevel, 5);
  qvt::test::DrainKernelTrace();
  DemoSettings settings;
  settings.tcp = c.tcp;
  DemoPolicySetup(settings);
  const std::string after = ReadFile(host / "config/policy.cfg");
  if (c.lines.empty()) {
    EXPECT_EQ(after, c.before) << c.name;
  }
  for (const std::string& line : c.lines) {
    // Only presence is checked here, not order. The added "\n" means each expected text must end a
    // line.
    EXPECT_NE(after.find(line + "\n"), std::string::npos) << c.name << ": " << line << " in\n"
                                                          << after;
  }
  for (const std::string& line : c.gone) {
    // Gone texts are matched as substrings anywhere in the file, so "9000" rules out every line
    // that contains it.
    EXPECT_EQ(after.find(line), std::string::npos) << c.name << ": " << line << " in\n" << after;
  }
  EXPECT_EQ(RulesPushed(), c.pushed) << c.name;
  const std::string log = host.Log();
  for (const std::string& trace : c.traced) {
    EXPECT_NE(log.find(trace), std::string::npos) << c.name << ": " << trace;
  }
}

TEST(DemoPolicySetupTest, EdgeCases) {
  const std::string both = "<INCOMING> 8000 6 0 1 0 1\n<INCOMING> 8001 6 0 1 0 1\n";
  const SetupCase cases[] = {
      {"both demo rules present: nothing written or pushed", both, true, false, {}, {}, -1, {}},
      {"a demo port's rule with other options is replaced",
       "10.1.2.3 21 6 1 0 0 0\n<INCOMING> 8000 6 1 0 0 0\n",
       true,
       false,
       {"10.1.2.3 21 6 1 0 0 0", "<INCOMING> 8000 6 0 1 0 1", "<INCOMING> 8001 6 0 1 0 1"},
       {"<INCOMING> 8000 6 1 0 0 0"},
       3,
       {"] <INCOMING> 8000 6 0 1 0 1\r\n",  // the demo rules written first
        "Demo server incoming rule(s) added to policy configuration file.",
        "Policy configuration file updated."}},
      {"unreadable lines are dropped and their reasons traced",
       "; demo\n\n<INCOMING>\t9000\t6\t0\t1\t0\t1\n",
       true,
       false,
       {"<INCOMING> 8000 6 0 1 0 1", "<INCOMING> 8001 6 0 1 0 1"},
       {"9000", "; demo"},
       2,
       {"] Bad token encountered while parsing rule string."}},
      {"a lower-case host is another rule: the demo rule is added beside it",
       "<incoming> 8000 6 0 1 0 1\n",
       true,
       false,
       {"<INCOMING> 8000 6 0 1 0 1", "<INCOMING> 8001 6 0 1 0 1"},
       {},
       2,
       {"QVT_E_0008 A duplicate policy rule has been entered"}},
      {"over UDP the rules carry 17 and a TCP rule of the port stays",
       "<INCOMING> 8000 6 1 0 0 0\n",
       false,
       false,
       {"<INCOMING> 8000 6 1 0 0 0", "<INCOMING> 8000 17 0 1 0 1", "<INCOMING> 8001 17 0 1 0 1"},
       {},
       3,
       {}},
      {"demo mode: rewritten and tidied, not pushed",
       "; tidied away\n",
       true,
       true,
       {"<INCOMING> 8000 6 0 1 0 1", "<INCOMING> 8001 6 0 1 0 1"},
       {"; tidied away"},
       -1,
       {}},
      {"an empty file gets both rules and is pushed",
       "",
       true,
       false,
       {"<INCOMING> 8000 6 0 1 0 1", "<INCOMING> 8001 6 0 1 0 1"},
       {},
       2,
       {"] Rules in Policy.cfg:\r\n"}},
  };
  // The cases run one after another, and each builds and discards its own host.
  for (const SetupCase& c : cases) RunSetupCase(c);
}

// qvttask is never started. Mapping the common vector lets the setup run anyway, so the file gets
// the demo rules while the update call reports -1.
TEST(DemoPolicySetupTest, WithoutQvttaskThePushFailsAndTheFileKeepsTheRules) {
  ProductHost host("MINBUILD=16");
  WriteFile(host / "config/policy.cfg", "");
  ASSERT_NE(QVT_MapCommonVector(), nullptr);
  DemoPolicySetup(DemoSettings{});
  EXPECT_NE(ReadFile(host / "config/policy.cfg").find("<INCOMING> 8000 6 0 1 0 1"),
            std::string::npos);
  EXPECT_NE(host.Log().find("] Bad RC on QVT_CFG_Update -1\r\n"), std::string::npos);
}

// No policy file is written. The open fails with errno 2, the failure is logged in the product's
// own wording, and no file is created.
TEST(DemoPolicySetupTest, AMissingPolicyFileIsReportedAndLeftAlone) {
  ProductHost host("MINBUILD=16");
  ASSERT_NE(QVT_MapCommonVector(), nullptr);
  DemoPolicySetup(DemoSettings{});
  EXPECT_FALSE(qvt::test::FileExists(host / "config/policy.cfg"));
  EXPECT_NE(host.Log().find("QVT_E_0004 A file error occurred with the 'open' function (2) for "
                            "file '" +
                            host.dir() + "/config/policy.cfg'."),
            std::string::npos);
}

}  // namespace
