// The Setup dialog without a toolkit: its fields as the user left them, checked in
// the dialog's order, and the settings they make.
#pragma once

#include <string>
#include <variant>

#include "frontend/settings.h"

namespace qvt::frontend {

// Controls of the Setup dialog.
enum SetupControl : int {
  kSetupCpaPort = 1011,
  kSetupNoCpaPort = 1012,
  kSetupTcp = 1014,
  kSetupUdp = 1015,
  kSetupOneThread = 1024,
  kSetupBlockSize = 1026,
  kSetupSocketBuffer = 1025,
};

// One number field: its label and the integers it takes.
struct SetupField {
  int control;
  const char* label;
  long long lowest;
  long long highest;
};
// The number fields, in the order they are checked (One Thread comes between the ports
// and the sizes).
inline constexpr SetupField kSetupFields[] = {
    {kSetupCpaPort, "Remote port (w/ Compacta)", 1, 60000},
    {kSetupNoCpaPort, "Remote port (w/o Compacta)", 1, 60000},
    {kSetupBlockSize, "Receive Buffer Size", 128, 65536},
    {kSetupSocketBuffer, "setsockopt(SO_RCVBUF)", 1024, 65536},
};

// What the dialog shows and the user edits. The Debug group (One Thread and the two
// sizes) is shown in test mode only, but checked and kept either way.
struct SetupForm {
  std::string cpaPort;
  std::string noCpaPort;
  bool tcp = true;
  bool oneThread = false;
  std::string blockSize;
  std::string socketBuffer;
  bool showDebug = false;
};

SetupForm FormFrom(const DemoSettings& settings);

// A field whose text is not an integer within its range: the dialog stays open there.
struct SetupError {
  int control;
  std::string message;  // "Please enter an integer between 1 and 60000 for ..."
};

// OK pressed: the settings the form makes, from current, or the first field in error.
// A UDP block size above 8192 becomes 8192 (traced).
std::variant<DemoSettings, SetupError> AcceptSetup(const SetupForm& form,
                                                   const DemoSettings& current);

}  // namespace qvt::frontend
