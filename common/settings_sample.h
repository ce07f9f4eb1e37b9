// A sample qvt.ini made from the settings table: every key with its default and the
// values it takes, so that the file an installation ships never drifts from what the
// product reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvt {

// The values the sample sets, as key and value; every other key is shown commented
// out with its default.
using SampleValues = std::vector<std::pair<std::string, std::string>>;

// The text of the sample: a comment before each key says what it takes and its
// default; a key of values is set to its value, any other key is commented out
// (uncommenting it changes nothing). False, with the reason in *error, when values
// names a key the table does not have or a value holds a line end.
bool SampleSettings(const SampleValues& values, std::string* text, std::string* error);

}  // namespace qvt
