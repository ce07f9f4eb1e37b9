// qvt_sample_ini OUTPUT KEY=VALUE...: writes the sample qvt.ini that an installation
// ships, with those keys set, to OUTPUT. A build tool; not installed.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/settings_sample.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvt_sample_ini OUTPUT [KEY=VALUE...]\n");
    return 2;
  }
  qvt::SampleValues values;
  for (int i = 2; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr || equals == argv[i]) {
      std::fprintf(stderr, "qvt_sample_ini: '%s' is not KEY=VALUE\n", argv[i]);
      return 2;
    }
    values.emplace_back(std::string(argv[i], static_cast<std::size_t>(equals - argv[i])),
                        equals + 1);
  }
  std::string text;
  std::string error;
  if (!qvt::SampleSettings(values, &text, &error)) {
    std::fprintf(stderr, "qvt_sample_ini: %s\n", error.c_str());
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "qvt_sample_ini: cannot write %s\n", argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
