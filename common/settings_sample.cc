/*
 * Builds the text of a sample qvt.ini from DescribeSettings: a fixed header, the NET section line,
 * and then, for each described key, a comment giving its accepted values and default. Each key is
 * then either set from the caller's values or left commented out with its default. The caller's
 * values are all checked first, so a failure leaves *text untouched.
 */
#include "common/settings_sample.h"

#include <strings.h>

#include <algorithm>

#include "common/settings.h"

namespace qvt {
namespace {

constexpr char kHeader[] =
    "; qvt.ini: the settings of the Compacta product family on this host.\n"
    ";\n"
    "; Every key that the product reads is listed, with the values it takes and its\n"
    "; default. A line that starts with ';' is a comment: a key left commented out keeps\n"
    "; its default. Names are compared without regard to case; there are no comments\n"
    "; after a value. The settings are read when the first program of the product on\n"
    "; this host starts: restart qvttask (and close the demo programs) to apply a change.\n"
    ";\n"
    "; The keys ProgramKey, UserIDKey, PasswordKey (16 hexadecimal digits each) and\n"
    "; LocationKey (10 digits) replace the product's own and are secrets: once this file\n"
    "; holds them, make it readable by its owner alone (chmod 600).\n";

std::string KeyLine(const std::string& key, const std::string& value) {
  // Gives "key =" for an empty value and "key = value" otherwise.
  return key + " =" + (value.empty() ? "" : " " + value) + "\n";
}

}  // namespace

bool SampleSettings(const SampleValues& values, std::string* text, std::string* error) {
  const std::vector<SettingDescription> table = DescribeSettings();
  for (const auto& set : values) {
    // Keys are matched without regard to case, both here and when values are filled in below.
    const bool known = std::any_of(table.begin(), table.end(), [&](const SettingDescription& d) {
      return strcasecmp(d.key.c_str(), set.first.c_str()) == 0;
    });
    if (!known) {
      *error = "no such setting: " + set.first;
      return false;
    }
    // A line end would let a value start a new key or section line in the output.
    if (set.second.find_first_of("\r\n") != std::string::npos) {
      *error = "the value of " + set.first + " spans lines";
      return false;
    }
  }
  std::string out = kHeader;
  out += "\n[";
  out += kSettingsSection;
  out += "]\n";
  for (const SettingDescription& d : table) {
    out += "; " + d.key + ": " + d.valid + "; default " +
           (d.fallback.empty() ? std::string("empty") : d.fallback) + "\n";
    // If values names a key twice, the first pair is used.
    const auto set = std::find_if(values.begin(), values.end(), [&](const auto& v) {
      return strcasecmp(v.first.c_str(), d.key.c_str()) == 0;
    });
    if (set != values.end()) {
      out += KeyLine(d.key, set->second);
    } else {
      // The leading ';' comments the line out, so the key keeps the default shown.
      out += ";" + KeyLine(d.key, d.fallback);
    }
  }
  *text = std::move(out);
  return true;
}

}  // namespace qvt
