// The control commands of the product: the interpreter behind the control tool
// qvtctrl and the control request 'B'. Each command is one row of a table from which
// both the dispatch and the usage text come. The interpreter keeps no state between
// calls and never ends the process: STATUS EXIT hands the state to its caller.
#pragma once

#include <span>
#include <string>

namespace qvt::rpc {

// How the interpreter runs. For a tool on this host its requests are those of a
// requester on this host without credentials (so an administrator set on this host
// refuses its administrative ones), and STATUS EXIT hands the state to the tool. For
// a served control request, which passed the admin check, its requests are this
// host's own (trusted), and STATUS EXIT prints the state like STATUS: the serving
// process never ends.
enum class ControlMode { kTool, kServedRequest };

inline constexpr int kStateUnknown = -1;

struct ControlOutcome {
  int result = 0;              // 1 or 0: the command's result
  bool exitWithState = false;  // STATUS EXIT: the tool is to end with the state
  int state = kStateUnknown;   // STATUS: 0 inactive, 1 activating, 2 active, 3 being
                               // inactivated; kStateUnknown when the kernel component did
                               // not say, or said something else
};

struct ControlCall {
  ControlMode mode;
  const char* argument1;  // never null
  const char* argument2;  // never null
  ControlOutcome* outcome;
};

struct ControlCommand {
  const char* name;                          // matched without regard to case
  const char* arguments;                     // as the usage text shows them
  int (*function)(const ControlCall& call);  // returns the result
  const char* help;  // one line; null for a command the usage text leaves out
};

// The commands, in the order of the usage text.
std::span<const ControlCommand> ControlCommands();

// The usage text (one information line, with its line breaks and tabs).
std::string ControlUsage();

// Runs one command; null arguments are empty. Without a command word the usage text
// is reported and the result is 0.
ControlOutcome RunControl(ControlMode mode, const char* command, const char* argument1,
                          const char* argument2);

// The interpreter as a served control request runs it (ControlMode::kServedRequest).
void RunControlRequest(const char* command, const char* argument1, const char* argument2);

// Sends this host's policy file to its own kernel component as a set-config request of
// this host's own (trusted) caller; 1 when taken, else 0 (reported).
int PushLocalConfig();

}  // namespace qvt::rpc

// The entry points of the product.

// Runs one control command as a tool would (STATUS EXIT only returns its result).
// 1 or 0 as the command's result. Null arguments are empty.
int QVT_Control(const char* command, const char* argument1, const char* argument2);

// qvt::rpc::PushLocalConfig.
int QVT_PushLocalConfig();

// Where a console wants the information lines printed as well (qvtctrl); null for
// none.
using ControlOutput = void (*)(const char* line);
void QVT_SetControlOutput(ControlOutput output);

// qvt::rpc::RunControlRequest.
void QVT_ControlRequest(const char* command, const char* argument1, const char* argument2);
