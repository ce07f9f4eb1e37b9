// The demo server's own settings and the profile that keeps them:
// $XDG_CONFIG_HOME/qvt/cpa_s.ini (else ~/.config/qvt/cpa_s.ini), section "Compacta Demo".
//
//   DemoCPAPort            port whose traffic Compacta compresses        8000
//   DemoNoCPAPort          port whose traffic it leaves alone            8001
//   DemoTCP                1 TCP, 0 UDP                                  1
//   DemoReceiveBufferSize  receive block size; below 256 becomes 8192    1 -> 8192
//   DemoSetSockOpt         socket receive buffer; below 256 becomes 32768  1 -> 32768
//   DemoTestMode           non-zero shows the port numbers and Setup's Debug group
//   DemoSkipRules          non-zero skips the demo policy setup
//
// A value that is not a number (or a port outside 1 to 65535) reads as if the key were
// missing; the adjustments then apply. OneThread is not kept: 0 at every start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/profile.h"

namespace qvt::frontend {

inline constexpr char kProfileSection[] = "Compacta Demo";

struct DemoSettings {
  std::uint32_t cpaPort = 8000;
  std::uint32_t noCpaPort = 8001;
  bool tcp = true;
  std::uint32_t blockSize = 8192;      // DemoReceiveBufferSize
  std::uint32_t socketBuffer = 32768;  // DemoSetSockOpt
  bool testMode = false;
  bool skipRules = false;
  bool oneThread = false;  // Setup's "One Thread", until the application ends

  bool operator==(const DemoSettings&) const = default;
};

// text as a whole decimal number (blanks around it and a leading '+' allowed), as the
// profile's values and Setup's fields are read; nothing for any other text.
std::optional<long long> WholeNumber(std::string_view text);

// The profile's path; "" when neither XDG_CONFIG_HOME nor HOME is known.
std::string ProfilePath();

// The settings as a start reads them: defaults for missing (or unreadable) keys, then
// the adjustments.
DemoSettings ReadSettings(const Profile& profile);
DemoSettings LoadSettings();

// Writes DemoCPAPort, DemoNoCPAPort, DemoReceiveBufferSize, DemoSetSockOpt and DemoTCP,
// in this order, into the profile; every other line of the file stays. The file is
// replaced whole (a new file renamed over it). False, reported, when it cannot be.
bool SaveSettings(const DemoSettings& settings);

// text with key of section set to value: the key's line replaced where it is, else
// added at the end of the section, else the section added at the end. Names are
// compared without regard to case, as the profile reader compares them.
std::string WithProfileValue(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value);

// Fills the engine's argument vector (DemoServerArgs) from the settings.
void FillServerArgs(const DemoSettings& settings);

}  // namespace qvt::frontend
