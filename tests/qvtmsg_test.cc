// The message display program, where no display server answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

struct Outcome {
  std::string output;
  int status;
};

// Runs qvtmsg with its standard error folded into its output.
Outcome Qvtmsg(const std::vector<std::string>& args, const std::string& display) {
  // sh sees QVTMSG_PATH as $0 and the args as $@, so exec passes them verbatim after 2>&1 merges
  // standard error into the output.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", QVTMSG_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"DISPLAY=" + display, "WAYLAND_DISPLAY="};
  qvt::test::Child child(argv, env);
  Outcome run;
  // Reading stops at the first empty string ReadLine gives, after which Wait collects the status.
  for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
    run.output += line + "\n";
  }
  run.status = child.Wait();
  return run;
}

TEST(Qvtmsg, TextWhereNoDisplayAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string display;
    std::string output;
    int status;
  };
  // Shell metacharacters that must appear unchanged in the output.
  const std::string tricky = "QVT_E_0064 it's $(id) `id` \"quoted\" ; & | > x";
  // Types 1 and 3 both print Error, 4 Warning, 5 Information, 6 Security, and an unknown type such
  // as 42 falls back to Message.
  const Case cases[] = {
      {{"3", tricky}, "", "Error: " + tricky + "\n", 0},
      {{"1", "shown by Options"}, "", "Error: shown by Options\n", 0},
      {{"4", "careful"}, ":97", "Warning: careful\n", 0},
      {{"5", "note"}, "unix:98", "Information: note\n", 0},
      {{"6", "login"}, "", "Security: login\n", 0},
      {{"42", "odd"}, "", "Message: odd\n", 0},
  };
  for (const Case& c : cases) {
    Outcome run = Qvtmsg(c.args, c.display);
    EXPECT_EQ(run.output, c.output) << c.args[1];
    EXPECT_EQ(run.status, c.status) << c.args[1];
  }
  Outcome usage = Qvtmsg({"3"}, "");
  EXPECT_EQ(usage.status, 2);
  // rfind from position 0 checks that the output starts with the usage line.
  EXPECT_EQ(usage.output.rfind("Usage: qvtmsg TYPE TEXT\n", 0), 0u);
}

}  // namespace
