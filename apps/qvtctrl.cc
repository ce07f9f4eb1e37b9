// qvtctrl COMMAND [ARG1 [ARG2]]: the product's control tool. It prints the
// information lines on standard output, and on standard error the errors (and
// warnings) shown to the user and those the command met, each once and in order: the
// message program is left to show message boxes, where a display server answers. Its
// exit status is 0 when the command succeeded and 1 otherwise; STATUS EXIT ends with
// the product's state instead (0 to 3), or with 4 when the state is unknown.
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/cv.h"
#include "common/io.h"
#include "product/compat.h"
#include "product/start.h"
#include "rpc/control.h"

namespace {

constexpr int kStateUnknownStatus = 4;

const char* const kExitStatuses[] = {
    "Exit status: 0 when the command succeeded, 1 otherwise.",
    "STATUS EXIT: the product's state (0 inactive, 1 activating, 2 active, 3 being",
    "inactivated), or 4 when the kernel component does not tell it.",
};

void Print(const char* line) {
  std::fputs(line, stdout);
  if (line[0] != '\0' && line[std::strlen(line) - 1] != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintHelp() {
  Print(qvt::rpc::ControlUsage().c_str());
  for (const qvt::rpc::ControlCommand& c : qvt::rpc::ControlCommands()) {
    if (c.help != nullptr) std::printf("  %-11s %s\n", c.name, c.help);
  }
  for (const char* line : kExitStatuses) std::printf("%s\n", line);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  // Only the command word can ask for help: an argument may be anything.
  if (argc > 1 && QVT_HelpRequested(2, argv, nullptr) != 0) {
    PrintHelp();
    return 0;
  }
  qvt::UseConsoleReporting();
  // A tool: it maps the block but does not start the product (no log rotation).
  if (QVT_MapCommonVector() == nullptr || QVT_CheckCompat(0, 0) == 0) {
    std::fprintf(stderr, "qvtctrl: the product's shared state cannot be used (see the log)\n");
    return 1;
  }
  QVT_InitSockets(1);
  QVT_SetControlOutput(Print);
  // What the command meets is its outcome, whether the product shows it or not.
  qvt::PrintEveryReport(true);
  const qvt::rpc::ControlOutcome outcome =
      qvt::rpc::RunControl(qvt::rpc::ControlMode::kTool, argc > 1 ? argv[1] : nullptr,
                           argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
  if (outcome.exitWithState) {
    return outcome.state >= 0 && outcome.state <= 3 ? outcome.state : kStateUnknownStatus;
  }
  return outcome.result == 1 ? 0 : 1;
}
