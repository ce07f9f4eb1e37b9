/*
 * Fills a COMMONVECTOR from the NET section of qvt.ini using tables whose rows give each setting's
 * key, default, range, scale and field offset and width. One loop per table then stores values by
 * raw byte offset. FillCommonVector zeroes the block, stamps its eye-catcher and version, and
 * reads the settings in a fixed order. Along the way it sets the OS description, random seed and
 * feature bits, and updates the information file; the trailer comes last. ReadAllSettings runs the
 * same readers without touching files or the process. DescribeSettings walks the same tables to
 * give one description per key.
 */
#include "common/settings.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "common/address.h"
#include "common/infofile.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("cutil");

namespace qvt {
namespace {

// Used as a maximum that every uint32 passes; together with a minimum of 0, RangeText prints the
// range as "any number".
constexpr std::uint32_t kAny = 0xFFFFFFFF;

// One integer setting: where it goes, its default, its inclusive range and scaling.
// A 2-byte field is stored first and then checked, so values wrap to 16 bits.
struct IntSetting {
  const char* key;
  std::uint32_t fallback;
  std::uint32_t min;
  std::uint32_t max;
  // Byte offset of the target field inside COMMONVECTOR; ReadInt writes there through FieldAt.
  std::size_t offset;
  // Field size in bytes: ReadInt treats 2 specially and writes 4 bytes for any other width.
  std::size_t width;
  // Multiplier applied after the range check, so the bounds and default are in the units the user
  // writes. For example, Cleanup=5 with scale 60 is stored as 300.
  std::uint32_t scale;
};

// Expands to two initializers, offset and size, so each table row names its field once and both
// values follow the struct.
#define CV_FIELD(name) offsetof(COMMONVECTOR, name), sizeof(COMMONVECTOR::name)

// MaxLogFileSize is written in kilobytes: the default 500 is stored as 500 * 1024 = 512000.
constexpr IntSetting kTraceSettings[] = {
    {"TraceLevel", 1, 0, kAny, CV_FIELD(TraceLevel), 1},
    {"DumpLevel", 1, 0, kAny, CV_FIELD(DumpLevel), 1},
    {"MaxLogFileSize", 500, 0, kAny, CV_FIELD(MaxLogFileSize), 1024},
    {"TraceRecords", 250, 10, 10000, CV_FIELD(TraceRecords), 1},
};

// An absent MINBUILD reads as 0 and is therefore reported.
constexpr IntSetting kBuildSettings[] = {
    {"MINBUILD", 0, 1, 255, CV_FIELD(MINBUILD), 1},
    {"COMPACTABUILD", 0, 0, 255, CV_FIELD(COMPACTABUILD), 1},
    {"CLOAKERBUILD", 0, 0, 255, CV_FIELD(CLOAKERBUILD), 1},
};

constexpr IntSetting kPortSettings[] = {
    {"DemoMode", 0, 0, 1, CV_FIELD(DemoMode), 1},
    {"ProductPort", 20120, 1025, 32000, CV_FIELD(ProductPort), 1},
};

// PortBuckets is read twice, once for each port table, and checked each time.
constexpr IntSetting kTuningSettings[] = {
    {"SmallestCompress", 70, 16, 64000, CV_FIELD(SmallestCompress), 1},
    {"DiscoverySecs", 4, 1, 100, CV_FIELD(WaitDiscoverySecs), 1},
    {"Cleanup", 5, 1, 30, CV_FIELD(Cleanup), 60},
    {"RuntimeCleanup", 10, 1, 600, CV_FIELD(RuntimeCleanup), 60},
    {"RuntimeBuckets", 100, 1, 2000, CV_FIELD(RuntimeBucks), 1},
    {"PortBuckets", 100, 1, 2000, CV_FIELD(UDPPortBucks), 1},
    {"PortBuckets", 100, 1, 2000, CV_FIELD(TCPPortBucks), 1},
    {"SocketBuckets", 150, 1, 2000, CV_FIELD(SocketBucks), 1},
    {"PIDBuckets", 100, 1, 1000, CV_FIELD(PIDBucks), 1},
    {"CacheBuckets", 150, 1, 1000, CV_FIELD(CacheBucks), 1},
    {"MaxSendTCP", 4000, 100, 31000, CV_FIELD(MaxSendTCP), 1},
    {"MaxRecvTCP", 4000, 100, 31000, CV_FIELD(MaxRecvTCP), 1},
    {"WSA_RetriesMax", 350, 2, 5000, CV_FIELD(WSA_RetriesMax), 1},
    {"WSA_RetriesTillSleep", 3, 1, 100, CV_FIELD(WSA_RetriesTillSleep), 1},
    {"WSA_SleepTime", 30, 5, 2000, CV_FIELD(WSA_SleepTime), 1},
};

// CacheLife and KeyLife are read in minutes and stored in seconds; the default 30 becomes 1800.
constexpr IntSetting kNetworkSettings[] = {
    {"DNSTimeout", 5, 0, 300, CV_FIELD(DNSTimeout), 1},
    {"MaxRecvBuffer", 16384, 1024, 65429, CV_FIELD(MaxRecvMH), 1},
    {"SOSendBuffer", 32768, 0, 65536, CV_FIELD(Ini_SndBufSize), 1},
    {"DiscoveryRetrySecs", 4, 0, 100, CV_FIELD(DiscoveryRetrySecs), 1},
    {"CacheLife", 30, 0, 1440, CV_FIELD(CacheLife), 60},
    {"KeyLife", 20, 0, 1440, CV_FIELD(KeyLife), 60},
};

// On/off switches, default 1, stored as read.
struct Switch {
  const char* key;
  // Offset only: ReadSwitch always copies 4 bytes here, so each listed field is taken to be 4
  // bytes wide.
  std::size_t offset;
};

// The key need not match the member name, as with DebugEnableWSA, which is stored in EnableWSA.
#define CV_SWITCH(key, name) \
  { key, offsetof(COMMONVECTOR, name) }

// A debug switch that reads 0 is a warning shown to the user.
constexpr Switch kDebugSwitches[] = {
    CV_SWITCH("DebugEnableQVT", DebugEnableQVT),
    CV_SWITCH("DebugEnableDaemon", DebugEnableDaemon),
    CV_SWITCH("DebugEnableHooks", DebugEnableHooks),
    CV_SWITCH("DebugEnableSpecificLogic", DebugEnableSpecificLogic),
    CV_SWITCH("DebugEnableCommonLogic", DebugEnableCommonLogic),
    CV_SWITCH("DebugEnableDiscovery", DebugEnableDiscovery),
    CV_SWITCH("DebugEnableCache", DebugEnableCache),
    CV_SWITCH("DebugEnableRule", DebugEnableRule),
    CV_SWITCH("DebugEnableCompress", DebugEnableCompress),
    CV_SWITCH("DebugEnableEncrypt", DebugEnableEncrypt),
    CV_SWITCH("DebugEnableWSA", EnableWSA),
    CV_SWITCH("DebugEnableSanity", DebugEnableSanity),
    CV_SWITCH("DebugEnableCompressBackoff", DebugEnableCompressBackoff),
};

// One that reads 0 is only traced.
constexpr Switch kEnableSwitches[] = {
    CV_SWITCH("EnableSound", EnableSound),
    CV_SWITCH("EnableIcons", EnableIcon),
    CV_SWITCH("EnableNameResolution", EnableDNS),
    CV_SWITCH("EnableAdminGUI", EnableAdminGUI),
    CV_SWITCH("EnableOutgoingAdmin", EnableOutgoingAdmin),
    CV_SWITCH("EnableIncomingAdmin", EnableIncomingAdmin),
};

// A text setting, cut to maxChars characters.
struct StringSetting {
  const char* key;
  // Limit passed to Profile::GetString. The field width separately caps what is copied.
  std::size_t maxChars;
  std::size_t offset;
  // Whole field size: ReadString zeroes all of it and copies at most width - 1 bytes, so the text
  // stays NUL-terminated.
  std::size_t width;
};

constexpr StringSetting kProgramSettings[] = {
    {"HookProgram", 15, CV_FIELD(HookProgram)},
    {"TraceProgram", 15, CV_FIELD(TraceProgram)},
};

constexpr StringSetting kAdminSetting = {"AdminUserID", 32, CV_FIELD(AdminUserID)};

#undef CV_FIELD
#undef CV_SWITCH

constexpr char kPathKey[] = "Path";
// The read limit. ReadPath keeps the result within this many characters even after adding the
// trailing slash.
constexpr std::size_t kPathChars = 259;
constexpr char kWellKnownPortsKey[] = "UDPWellKnownPorts";
// Character limit for the whole UDPWellKnownPorts value, applied before it is split into entries.
constexpr std::size_t kWellKnownPortsChars = 109;
// Entries below this port are stored as 0 and reported.
constexpr std::uint16_t kLowestWellKnownPort = 1024;

// The product's program key, unless the setting ProgramKey replaces it.
constexpr Key8 kDefaultProgramKey = {0x4D, 0x61, 0x72, 0x6C, 0x69, 0x6E, 0x51, 0x56};

// Turns a table offset into a writable byte pointer inside the block, so fields of any type are
// written through memcpy.
unsigned char* FieldAt(COMMONVECTOR* cv, std::size_t offset) {
  return reinterpret_cast<unsigned char*>(cv) + offset;
}

// Reads, checks, scales and stores one integer, returning the stored scaled value. A value outside
// the range is reported and replaced by the unscaled default, which is then scaled like any read
// value.
std::uint32_t ReadInt(const Profile& settings, const IntSetting& s, COMMONVECTOR* cv) {
  std::uint32_t value = settings.GetInt(kSettingsSection, s.key, s.fallback);
  // Truncation comes before the check, so for a 2-byte field 65537 becomes 1 and is judged as 1.
  if (s.width == 2) value = static_cast<std::uint16_t>(value);
  if (value < s.min || value > s.max) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0035 Invalid %s=%d parameter in qvt.ini, new value is %d.",
               s.key, value, s.fallback);
    value = s.fallback;
  }
  // With RuntimeCleanup=10 and scale 60, the stored value is 600.
  value *= s.scale;
  // A 2-byte field receives only the low 16 bits of the scaled value, while the return value is
  // the full 32-bit product.
  if (s.width == 2) {
    std::uint16_t narrow = static_cast<std::uint16_t>(value);
    std::memcpy(FieldAt(cv, s.offset), &narrow, 2);
  } else {
    std::memcpy(FieldAt(cv, s.offset), &value, 4);
  }
  return value;
}

// Reads every row of the table in order and discards the returned values.
template <std::size_t N>
void ReadInts(const Profile& settings, const IntSetting (&table)[N], COMMONVECTOR* cv) {
  for (const IntSetting& s : table) ReadInt(settings, s, cv);
}

void ReadString(const Profile& settings, const StringSetting& s, COMMONVECTOR* cv) {
  // An absent key reads as empty text, which leaves the field all zeros.
  std::string value = settings.GetString(kSettingsSection, s.key, "", s.maxChars);
  // Zeroing the whole field first means no bytes of an earlier value survive, and the copy below
  // needs no terminator of its own.
  std::memset(FieldAt(cv, s.offset), 0, s.width);
  std::memcpy(FieldAt(cv, s.offset), value.data(), std::min(value.size(), s.width - 1));
}

// Returns whether the switch reads 0.
bool ReadSwitch(const Profile& settings, const Switch& s, COMMONVECTOR* cv) {
  // An absent switch defaults to 1. Any value is stored unchecked, so 2 is stored as 2 and counts
  // as on.
  std::uint32_t value = settings.GetInt(kSettingsSection, s.key, 1);
  std::memcpy(FieldAt(cv, s.offset), &value, 4);
  return value == 0;
}

// Every switch is stored. Only one that reads 0 causes both a user warning and a trace line.
void ReadDebugSwitches(const Profile& settings, COMMONVECTOR* cv) {
  for (const Switch& s : kDebugSwitches) {
    if (!ReadSwitch(settings, s, cv)) continue;
    QVT_MESSAGE(QVT_LOG_WARNING,
                "QVT_W_0008 The debug setting %s has been disabled in the .ini file.", s.key);
    QVT_TRACE(0, "%s not enabled", s.key);
  }
}

// Stores each enable switch; reading 0 only adds a trace line.
void ReadEnableSwitches(const Profile& settings, COMMONVECTOR* cv) {
  for (const Switch& s : kEnableSwitches) {
    if (ReadSwitch(settings, s, cv)) QVT_TRACE(0, "%s not enabled", s.key);
  }
}

// The product directory with forward slashes and a trailing '/'. A value too long
// for the slash loses its last character instead; the field never overflows.
void ReadPath(const Profile& settings, COMMONVECTOR* cv) {
  std::string path = settings.GetString(kSettingsSection, kPathKey, "", kPathChars);
  if (!path.empty()) {
    // Backslashes become slashes, so "qvt\dir" turns into "qvt/dir/" once the slash is appended.
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.back() != '/') {
      // At the limit there is no room for the slash: a 259-character value without one loses its
      // last character, so the result stays 259 characters.
      if (path.size() == kPathChars) path.pop_back();
      path.push_back('/');
    }
  }
  // An empty value leaves MarlinPath all zeros.
  std::memset(cv->MarlinPath, 0, sizeof cv->MarlinPath);
  std::memcpy(cv->MarlinPath, path.data(), path.size());
}

// Tried even with an empty path, which fails and is reported.
void EnterProductDirectory(const COMMONVECTOR* cv) {
  if (chdir(cv->MarlinPath) != 0) {
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0059 Unable to chdir to directory %s", cv->MarlinPath);
  }
}

// This family is Linux: family 4, the kernel's major version as the version code.
void DescribeOs(COMMONVECTOR* cv) {
  utsname name;
  unsigned major = 0;
  // If uname fails, the version code stays 0.
  if (uname(&name) == 0) major = LeadingDecimal(name.release);
  // The family takes the bits from 10 upward and the version code the low 10 bits, so a code above
  // 1023 keeps only its low 10 bits.
  cv->OSInfo = static_cast<std::uint16_t>(kOsFamilyLinux << 10 | (major & 0x3FF));
  std::memset(cv->OSString, 0, sizeof cv->OSString);
  // Five bytes go into a zeroed field, so the text ends at the NUL left by memset.
  std::memcpy(cv->OSString, "Linux", 5);
}

// Each start on this family begins a fresh log; the previous one stays as qvt.bak.
// The log rotated is the one the trace writes: without a product directory, the one in
// the user's own directory, never a logs/ of the working directory.
// REQUIRES: the block being filled is the process's common vector.
void RotateLog() {
  // An empty directory means no log location is known, and nothing is renamed.
  const std::string dir = LogDirectory();
  if (dir.empty()) return;
  const std::string backup = dir + "qvt.bak";
  // The old backup is removed first. Failures of unlink and rename, such as when no log exists
  // yet, are ignored.
  unlink(backup.c_str());
  rename((dir + "qvt.log").c_str(), backup.c_str());
}

// The seed of the block's generator, from which the installation key is drawn: the
// system's random source, or the tick count where that fails.
std::uint32_t NewRandomSeed() {
  std::uint32_t seed;
  // GRND_NONBLOCK keeps start-up from waiting for the entropy pool; any short or failed read falls
  // back to the clock.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed) return seed;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Monotonic time in milliseconds, truncated to 32 bits.
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// Only reports: it traces and shows a message when a build check fails, and changes nothing in the
// block.
void CheckBuilds(const COMMONVECTOR* cv) {
  const bool compacta = cv->Features & kFeatureCompacta;
  const bool cloaker = cv->Features & kFeatureCloaker;
  // With neither feature enabled, build numbers are not checked at all.
  if (!compacta && !cloaker) return;
  const bool compactaBad = compacta && cv->COMPACTABUILD <= 0;
  // Returns silently when MINBUILD is positive and every enabled feature has a positive build
  // number.
  if (cv->MINBUILD > 0 && !compactaBad && !(cloaker && cv->CLOAKERBUILD <= 0)) return;
  QVT_TRACE(0, "Invalid build number(s) %d %d %d in .INI file", cv->MINBUILD, cv->COMPACTABUILD,
            cv->CLOAKERBUILD);
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0035 Invalid %s=%d parameter in qvt.ini, new value is %d.",
              compactaBad ? "COMPACTABUILD" : "CLOAKERBUILD",
              compactaBad ? cv->COMPACTABUILD : cv->CLOAKERBUILD, 0);
}

// Fills UDPWellKnownPorts in list order, one slot per entry. Once the slots are full, the next
// entry is reported once and it and the rest are dropped.
void ReadWellKnownPorts(const Profile& settings, COMMONVECTOR* cv) {
  constexpr std::size_t kSlots = std::size(COMMONVECTOR{}.UDPWellKnownPorts);
  std::size_t slot = 0;
  for (const std::string& entry : ListEntries(settings, kWellKnownPortsKey, kWellKnownPortsChars)) {
    if (slot == kSlots) {
      QVT_REPORT(QVT_LOG_ERROR,
                 "QVT_E_0037 Too many entries configured on '%s' field in the qvt.ini file.",
                 kWellKnownPortsKey);
      break;
    }
    // The entry's number, truncated to 16 bits.
    std::uint16_t port = static_cast<std::uint16_t>(LeadingDecimal(entry));
    if (port >= kLowestWellKnownPort) {
      QVT_TRACE(1, "UDPWellKnownPort %s is %d", entry, port);
    } else {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0036 Invalid %s=%s parameter in qvt.ini, new value is %s.",
                 kWellKnownPortsKey, entry, "0");
      // A rejected entry still takes its slot as 0, so later ports keep their positions: "80,5000"
      // stores 0 and then 5000.
      port = 0;
    }
    cv->UDPWellKnownPorts[slot++] = port;
  }
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char* SettingsPath() {
  const char* path = std::getenv("QVT_INI");
  // An empty $QVT_INI counts as unset.
  return path != nullptr && path[0] != '\0' ? path : "/etc/qvt/qvt.ini";
}

Profile LoadSettings() {
  Profile settings;
  settings.Load(SettingsPath());
  return settings;
}

// Unlike ReadInt, there is no scaling or 16-bit truncation, and nothing is stored.
std::uint32_t Bounded(const Profile& settings, const char* key, std::uint32_t fallback,
                      std::uint32_t low, std::uint32_t high) {
  const std::uint32_t value = settings.GetInt(kSettingsSection, key, fallback);
  if (value >= low && value <= high) return value;
  QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0035 Invalid %s=%d parameter in qvt.ini, new value is %d.", key,
             value, fallback);
  return fallback;
}

std::vector<std::string> ListEntries(const Profile& settings, const char* key,
                                     std::size_t maxChars) {
  std::string value = settings.GetString(kSettingsSection, key, "", maxChars);
  std::vector<std::string> entries;
  std::string_view rest(value);
  // Any run of separators counts as one, and leading or trailing ones give no empty entries: "
  // a,,b " yields "a" and "b".
  constexpr std::string_view kSeparators = " ,\t\n";
  while (!rest.empty()) {
    std::size_t begin = rest.find_first_not_of(kSeparators);
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    std::size_t end = rest.find_first_of(kSeparators);
    entries.emplace_back(rest.substr(0, end));
    // When no separator follows, the last entry takes the rest of the value and the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return entries;
}

// Decodes into a temporary buffer, so key is written only once every digit has proved valid.
bool HexKeySetting(const Profile& settings, const char* name, std::uint8_t* key, std::size_t size) {
  const std::string* text = settings.Find(kSettingsSection, name);
  if (text == nullptr) return false;
  std::vector<std::uint8_t> value(size);
  // Exactly two digits per byte are required: 16 characters for an 8-byte key.
  bool valid = text->size() == 2 * size;
  for (std::size_t i = 0; valid && i < size; ++i) {
    int high = HexDigit((*text)[2 * i]);
    int low = HexDigit((*text)[2 * i + 1]);
    valid = high >= 0 && low >= 0;
    // Each pair gives one byte, high nibble first: "4f" gives 0x4F.
    value[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!valid) {
    // The key itself is never written to the log.
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0035 Invalid %s parameter in qvt.ini (%d hexadecimal digits), the "
               "product's key is used.",
               name, 2 * size);
    return false;
  }
  std::copy(value.begin(), value.end(), key);
  return true;
}

Key8 ProgramKey(const Profile& settings) {
  Key8 key = kDefaultProgramKey;
  // An absent or malformed setting leaves the product's value in key, so the result of
  // HexKeySetting is not needed.
  HexKeySetting(settings, "ProgramKey", key.data(), key.size());
  return key;
}

namespace {

// TraceRecords gives "10 to 10000", and Cleanup gives "1 to 30, in minutes", because its scale is
// 60.
std::string RangeText(const IntSetting& s) {
  std::string text = s.min == 0 && s.max == kAny
                         ? std::string("any number")
                         : std::to_string(s.min) + " to " + std::to_string(s.max);
  if (s.scale == 60) text += ", in minutes";
  if (s.scale == 1024) text += ", in kilobytes";
  return text;
}

std::string TextLimit(std::size_t maxChars) {
  return "a text of up to " + std::to_string(maxChars) + " characters";
}

template <std::size_t N>
void DescribeInts(const IntSetting (&table)[N], std::vector<SettingDescription>* out) {
  for (const IntSetting& s : table) {
    // A key read into two fields is one line of the file.
    if (std::any_of(out->begin(), out->end(), [&](const auto& d) { return d.key == s.key; })) {
      continue;
    }
    // The default shown is unscaled, as the user writes it in the file.
    out->push_back({s.key, std::to_string(s.fallback), RangeText(s)});
  }
}

template <std::size_t N>
void DescribeSwitches(const Switch (&table)[N], const char* valid,
                      std::vector<SettingDescription>* out) {
  for (const Switch& s : table) out->push_back({s.key, "1", valid});
}

std::string AddressListText(std::size_t entries, std::size_t maxChars) {
  return "up to " + std::to_string(entries) + " addresses or host names (" +
         std::to_string(maxChars) + " characters)";
}

}  // namespace

// Follows the order of ReadAllSettings and then adds the list settings read elsewhere. The sample
// qvt.ini is built from these entries.
std::vector<SettingDescription> DescribeSettings() {
  std::vector<SettingDescription> out;
  out.push_back({kPathKey, "", "the product directory, " + TextLimit(kPathChars)});
  for (const StringSetting& s : kProgramSettings) out.push_back({s.key, "", TextLimit(s.maxChars)});
  DescribeInts(kTraceSettings, &out);
  DescribeInts(kBuildSettings, &out);
  DescribeSwitches(kDebugSwitches, "0 turns it off, with a warning", &out);
  DescribeSwitches(kEnableSwitches, "0 turns it off", &out);
  DescribeInts(kPortSettings, &out);
  DescribeInts(kTuningSettings, &out);
  DescribeInts(kNetworkSettings, &out);
  out.push_back({kAdminSetting.key, "", TextLimit(kAdminSetting.maxChars)});
  // The count comes from the array extent of UDPWellKnownPorts, so it follows any change to the
  // struct.
  out.push_back({kWellKnownPortsKey, "",
                 "up to " +
                     std::to_string(std::extent_v<decltype(COMMONVECTOR::UDPWellKnownPorts)>) +
                     " ports from " + std::to_string(kLowestWellKnownPort) + " to 65535 (" +
                     std::to_string(kWellKnownPortsChars) + " characters)"});
  out.push_back(
      {kControlHostsKey, "",
       AddressListText(std::extent_v<decltype(COMMONVECTOR::ControlHosts)>, kControlHostsChars)});
  // The first slot holds this host's own address.
  out.push_back(
      {kNicAddrsKey, "",
       AddressListText(std::extent_v<decltype(COMMONVECTOR::NICAddrs)> - 1, kNicAddrsChars)});
  return out;
}

// Same reading order as FillCommonVector, without the directory change, log rotation, OS
// description, seed, information file or build check. The port list is always read here.
void ReadAllSettings(const Profile& settings, COMMONVECTOR* cv) {
  ReadPath(settings, cv);
  for (const StringSetting& s : kProgramSettings) ReadString(settings, s, cv);
  ReadInts(settings, kTraceSettings, cv);
  ReadInts(settings, kBuildSettings, cv);
  ReadDebugSwitches(settings, cv);
  ReadEnableSwitches(settings, cv);
  ReadInts(settings, kPortSettings, cv);
  ReadInts(settings, kTuningSettings, cv);
  ReadInts(settings, kNetworkSettings, cv);
  ReadString(settings, kAdminSetting, cv);
  ReadWellKnownPorts(settings, cv);
}

}  // namespace qvt

namespace qvt {

void FillCommonVector(COMMONVECTOR* cv, const FillOptions& options) {
  const Profile settings = LoadSettings();

  // Every field not read below starts at 0, including the trailer until the very end.
  std::memset(cv, 0, sizeof *cv);
  std::memcpy(cv->Eye, kCommonVectorEye, 4);
  cv->VersInfo = kCommonVectorVersion;
  for (CV_LOCKRECORD& lock : cv->LockRecords) lock.Value = 0x1111;
  // Clears the streams flag and sets the Intel flag while keeping the other OSFlags bits.
  cv->OSFlags = static_cast<std::uint8_t>((cv->OSFlags & ~kOsFlagStreams) | kOsFlagIntel);

  // The path is read before any other setting because the log rotation and the directory change
  // below both depend on it.
  ReadPath(settings, cv);
  // A start of the product on this family begins a fresh log. It happens as soon as
  // the log's directory is known, so that this start's reports all go to the new log.
  if (options.startProduct && cv == pCommonVector) RotateLog();
  if (options.live) EnterProductDirectory(cv);
  for (const StringSetting& s : kProgramSettings) ReadString(settings, s, cv);
  ReadInts(settings, kTraceSettings, cv);
  cv->EyeCatchers = 1;
  DescribeOs(cv);
  cv->RandomSeed = NewRandomSeed();
  QVT_TRACE(0, "Setting Marlin directory to %s", cv->MarlinPath);

  ReadInts(settings, kBuildSettings, cv);
  // Features was zeroed above, so its bits here come only from the build settings just read, and
  // the information file sees exactly those.
  if (cv->COMPACTABUILD != 0) cv->Features |= kFeatureCompacta;
  if (cv->CLOAKERBUILD != 0) cv->Features |= kFeatureCloaker;
  QVT_TRACE(0, "Features %lx", cv->Features);
  UpdateInfoFile(cv, cv->Features & kFeatureCompacta, cv->Features & kFeatureCloaker,
                 ProgramKey(settings));

  ReadDebugSwitches(settings, cv);
  ReadEnableSwitches(settings, cv);
  ReadInts(settings, kPortSettings, cv);
  // A placeholder of four bytes including its NUL; ReadSettingsBlock overwrites it with the live
  // name when one is known.
  std::memcpy(cv->LocalHostName, "n/a", 4);
  ReadInts(settings, kTuningSettings, cv);
  // Runs after the build settings and Features are final.
  CheckBuilds(cv);
  ReadInts(settings, kNetworkSettings, cv);
  ReadString(settings, kAdminSetting, cv);
  if (cv->UDPWellKnownPorts[0] == 0) ReadWellKnownPorts(settings, cv);
  QVT_TRACE(1, "Initialized common vector %p", cv);
  // Written last: a block without it was never filled completely.
  std::memcpy(cv->Trailer, kCommonVectorEye, 4);
}

void ReadSettingsBlock(COMMONVECTOR* fresh) {
  FillCommonVector(fresh, FillOptions{});
  // The host's name and address as this process knows them, found as socket start-up
  // finds them where it does not know them yet.
  const COMMONVECTOR* live = pCommonVector;
  // A result of 0 means there is no live block, or the process has not found its address yet.
  const std::uint32_t address = live != nullptr ? CvLoad(live->LocalIPAddress) : 0;
  if (address == 0) {
    FindLocalAddress(fresh, true);
    return;
  }
  std::memcpy(fresh->LocalHostName, live->LocalHostName, sizeof fresh->LocalHostName);
  // Forces termination in case the live name fills the whole field.
  fresh->LocalHostName[sizeof fresh->LocalHostName - 1] = '\0';
  // Uses the value loaded once above, so the check and the copy agree.
  fresh->LocalIPAddress = address;
}

}  // namespace qvt

void QVT_InitCommonVector(COMMONVECTOR* cv) {
  // startProduct stays false, so the log is never rotated through this entry point.
  qvt::FillCommonVector(cv, qvt::FillOptions{.live = cv == pCommonVector});
}
