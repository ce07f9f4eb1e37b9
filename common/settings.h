// The settings file qvt.ini (section NET), read once when a process creates a new
// common vector. The file is $QVT_INI, else /etc/qvt/qvt.ini; see common/profile.h
// for how it is read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cv.h"
#include "common/profile.h"

inline constexpr char kSettingsSection[] = "NET";

// Fills block from qvt.ini: every setting checked and stored, invalid ones replaced by
// their defaults and reported, the OS described, and the product information file
// brought up to date with its facts in block. When block is the process's common
// vector, the working directory becomes the product directory as well. The log is
// not rotated here: that belongs to a start of the product (product/start.h).
void QVT_InitCommonVector(COMMONVECTOR* block);

namespace qvt {

struct FillOptions {
  bool live = false;          // block is the process's common vector: enter the product directory
  bool startProduct = false;  // a start of the product: rotate the log first
};
// QVT_InitCommonVector with the choices made explicit. The trailing eye-catcher is
// written last, so a block whose filler died part-way is known as unfilled.
void FillCommonVector(COMMONVECTOR* block, const FillOptions& options);

// Fills a fresh block (not the process's) completely, as a reread of the settings
// hands it on: every setting, the information file's facts, and this host's name and
// address (the process's own, or found anew while it has none). Neither the process's
// block, nor its working directory, nor the log is touched.
void ReadSettingsBlock(COMMONVECTOR* fresh);

const char* SettingsPath();

// Reads qvt.ini; a missing file leaves the profile empty, so every key reads as its
// default.
Profile LoadSettings();

// A whole-number setting within [low, high]; another value is reported (QVT_E_0035)
// and replaced by fallback, as for the settings of the common vector.
std::uint32_t Bounded(const Profile& settings, const char* key, std::uint32_t fallback,
                      std::uint32_t low, std::uint32_t high);

// The value of a list setting (ControlHosts, NICAddrs, UDPWellKnownPorts) split
// into its entries at runs of blanks, commas, tabs and newlines.
std::vector<std::string> ListEntries(const Profile& settings, const char* key,
                                     std::size_t maxChars);

// The product's program key: the setting ProgramKey (16 hexadecimal digits) or the
// product's own value. It protects the installation key of config/qvt.cfg and must be
// the same on every host.
using Key8 = std::array<std::uint8_t, 8>;
Key8 ProgramKey(const Profile& settings);

// A key setting of size bytes written as 2 x size hexadecimal digits. Returns false,
// leaving key alone, when the setting is absent, or malformed (reported without its
// value).
bool HexKeySetting(const Profile& settings, const char* name, std::uint8_t* key, std::size_t size);

// One key of the settings table as qvt.ini writes it: its default and, in words, the
// values it takes.
struct SettingDescription {
  std::string key;
  std::string fallback;  // "" for an empty text
  std::string valid;
};
// Every key of section NET that the product reads into its common vector, once each,
// in the order they are read (ControlHosts and NICAddrs, which socket start-up reads,
// last).
std::vector<SettingDescription> DescribeSettings();

// Reads every integer and string setting of the table into block with its checks,
// without the steps that touch files or the process (used by the fuzz target).
void ReadAllSettings(const Profile& settings, COMMONVECTOR* block);

}  // namespace qvt
